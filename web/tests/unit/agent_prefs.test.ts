// The agent page's rules: skill names and their import, the stored
// preferences, and the email account form.
import { beforeEach, describe, expect, test } from 'vitest'
import { importSkill, mailAccount, mailForm, mailSettings, mailTestText, setAgentPrefs, skillName, agent, SKILL_LIMIT } from '../../src/agent_prefs'
import { readAgentPrefs } from '../../src/prefs'
import { translateFor } from '../../src/i18n'

beforeEach(() => localStorage.clear())

// jsdom's files cannot read themselves as text; browsers' can.
if (!File.prototype.text) {
  File.prototype.text = function (this: File) {
    return new Promise<string>((resolve) => {
      const reader = new FileReader()
      reader.onload = () => resolve(String(reader.result))
      reader.readAsText(this)
    })
  }
}

describe('skills', () => {
  test.each([
    ['---\nname: my-skill\ndescription: x\n---\nbody', 'my-skill'],
    ['name:    spaced out   \nname: second', 'spaced out'],
    ['  name: indented\n', 'file.md'],
    ['title: none\n', 'file.md'],
    ['name:\nrest', 'file.md'],
    ['Name: capital\n', 'file.md'],
  ])('%j is named %s', (text, name) => {
    expect(skillName(text, 'file.md')).toBe(name)
  })

  test('import: size and name are checked before the shell is asked', async () => {
    const calls: string[] = []
    const shell = async (text: string) => {
      calls.push(text)
      return `/data/private/skills/skill-${calls.length}`
    }
    const prefs = readAgentPrefs()
    expect(prefs).toEqual({ skills: [], roles: {}, codeMode: false })
    const one = await importSkill(new File(['name: my-skill\nDo things.'], 'SKILL.md'), prefs, shell)
    expect(one.skills).toEqual([{ name: 'my-skill', dir: '/data/private/skills/skill-1', enabled: true }])
    await expect(importSkill(new File(['name: my-skill\nOther.'], 'other.md'), one, shell)).rejects.toThrow('已导入同名技能')
    await expect(importSkill(new File(['x'.repeat(SKILL_LIMIT + 1)], 'big.md'), one, shell)).rejects.toThrow('技能超过 256 KiB')
    expect(calls).toHaveLength(1)
    const exact = await importSkill(new File(['y'.repeat(SKILL_LIMIT)], 'exact.md'), one, shell)
    expect(exact.skills.map((s) => s.name)).toEqual(['my-skill', 'exact.md'])
  })

  test('every change is stored whole and replaces the one in memory', () => {
    setAgentPrefs({ skills: [{ name: 'a', dir: '/d/a', enabled: false }], roles: {}, codeMode: true, reasoningSummary: 'auto' })
    expect(JSON.parse(localStorage.getItem('mobile-agent-prefs')!)).toEqual({
      skills: [{ name: 'a', dir: '/d/a', enabled: false }], roles: {}, codeMode: true, reasoningSummary: 'auto',
    })
    expect(agent.prefs.codeMode).toBe(true)
  })
})

describe('email accounts', () => {
  test('the form sends the kernel’s fields; empty servers and ports are left to the kernel', () => {
    const old = { Address: 'me@example.com', Name: 'Me', Username: 'me', Password: '', IMAPHost: 'imap.example.com', IMAPPort: 993, SMTPHost: '', SMTPPort: 0 }
    const f = mailForm(old)
    expect(f).toEqual({ address: 'me@example.com', password: '', username: 'me', imapHost: 'imap.example.com', imapPort: '993', smtpHost: '', smtpPort: '' })
    expect(mailAccount({ ...f, imapPort: ' 143 ', smtpHost: ' smtp.example.com ' }, old)).toEqual({
      Address: 'me@example.com', Name: 'Me', Username: 'me', Password: '', IMAPHost: 'imap.example.com', IMAPPort: 143, SMTPHost: 'smtp.example.com', SMTPPort: 0,
    })
    expect(mailAccount({ ...mailForm(null), address: ' new@example.com ', password: 'secret' }, null)).toMatchObject({ Address: 'new@example.com', Password: 'secret', IMAPPort: 0 })
    // A number field hands its model a number.
    expect(mailAccount({ ...mailForm(null), address: 'a@example.com', imapPort: 993, smtpPort: '' }, null)).toMatchObject({ IMAPPort: 993, SMTPPort: 0 })
    expect(mailSettings({ accounts: null, selected: '' })).toEqual({ accounts: [], selected: '' })
  })

  test('a test shows both outcomes', () => {
    const zh = (s: string, v?: Record<string, string>) => translateFor('zh-CN', s, v)
    const en = (s: string, v?: Record<string, string>) => translateFor('en', s, v)
    const answer = { imap: { ok: true }, smtp: { ok: false, error: 'dial tcp: connection refused' } }
    expect(mailTestText(answer, zh)).toBe('收信：正常 · 发信：dial tcp: connection refused')
    expect(mailTestText(answer, en)).toBe('Incoming: OK · Outgoing: dial tcp: connection refused')
  })
})
