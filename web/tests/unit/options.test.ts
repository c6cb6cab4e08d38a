import { describe, expect, test } from 'vitest'
import { buildSessionOptions, BUILTINS } from '../../src/options'
import type { ModelChoice } from '../../src/models'

const vision: ModelChoice = {
  key: '[1,"qwen-vl"]', provider: 1, channel: 'Cloud', name: 'qwen-vl', label: '', inferredVision: false, seesImages: true,
}

const base = {
  locale: 'en' as const,
  engines: [],
  prefs: { skills: [], roles: {}, codeMode: false },
  choices: [vision],
  chatChoice: null,
  mcp: [],
  approvalOn: true,
}

describe('session options', () => {
  test('defaults', () => {
    expect(buildSessionOptions(base)).toEqual({
      locale: 'en',
      enabledBuiltins: [...BUILTINS],
      roles: {},
      modelSeesImages: false,
      skillDirs: [],
      enableAttachments: true,
      enableEmail: true,
      codeMode: false,
      mcpServers: {},
      approvalPolicy: 'always',
    })
  })

  test('settings reach the options', () => {
    const o = buildSessionOptions({
      ...base,
      locale: 'zh-CN',
      engines: [{ enabled: true, apiKeySet: false }, { enabled: false, apiKeySet: true }, { enabled: true, apiKeySet: true }],
      prefs: {
        skills: [{ name: 'a', dir: '/s/a', enabled: true }, { name: 'b', dir: '/s/b', enabled: false }],
        roles: { vision: '[1,"qwen-vl"]', image: '[9,"gone"]' },
        codeMode: true,
      },
      chatChoice: vision,
      mcp: [
        { name: 'docs', enabled: true, url: 'https://mcp.example/mcp' },
        { name: 'stored', enabled: true, connectionId: 'c1', revision: 4 },
        { name: 'off', enabled: false, url: 'https://x' },
      ],
      approvalOn: false,
    })
    expect(o.enabledBuiltins).toEqual([...BUILTINS, 'web_search'])
    expect(o.roles).toEqual({ vision: { providerId: 1, model: 'qwen-vl' } })
    expect(o.modelSeesImages).toBe(true)
    expect(o.skillDirs).toEqual(['/s/a'])
    expect(o.codeMode).toBe(true)
    expect(o.mcpServers).toEqual({
      docs: { url: 'https://mcp.example/mcp' },
      stored: { mobileConnection: 'c1', mobileRevision: 4 },
    })
    expect(o.approvalPolicy).toBe('on-write')
    expect(o.locale).toBe('zh-CN')
  })
})
