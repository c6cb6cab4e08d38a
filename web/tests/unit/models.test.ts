import { describe, expect, test } from 'vitest'
import {
  defaultChoice, describeModel, filterChoices, findChatModel, guessModelRole, modelChoices, modelKey,
  normaliseKey, readModelMark, roleModels, type Provider,
} from '../../src/models'

describe('model marks', () => {
  test.each([
    ['Qwen-VL-Max#Vision, tts,foo@32768', 'Qwen-VL-Max', ['vision', 'tts'], 32768],
    ['model@0', 'model', [], 0],
    ['  gpt-4o#vision,image,vision@512 ', 'gpt-4o', ['vision', 'image'], 512],
    ['qwen@abc', 'qwen', [], 0],
    ['qwen@-5', 'qwen', [], 0],
    ['qwen@ 256k', 'qwen', [], 256],
    ['m#audio', 'm', [], 0],
    ['org/name@ctx#vision', 'org/name', [], 0],
    ['plain', 'plain', [], 0],
  ])('%s', (mark, name, roles, context) => {
    expect(readModelMark(mark)).toEqual({ name, roles, context })
  })

  test.each([
    ['tts-1', 'tts'],
    ['cosyvoice-speech-0', 'tts'],
    ['org/whisper-large', 'stt'],
    ['gpt-4o-transcribe', 'stt'],
    ['gpt-image-1', 'image'],
    ['black-forest/FLUX.1', 'image'],
    ['qwen2.5-vl-72b', 'vision'],
    ['Qwen-VL-Max', 'vision'],
    ['vision-net/plain', null],
    ['deepseek-chat', null],
  ])('guesses %s as %s', (name, role) => {
    expect(guessModelRole(name)).toBe(role)
  })

  test('keys are the JSON pair and stored keys lose their marks', () => {
    expect(modelKey(3, 'deepseek-chat')).toBe('[3,"deepseek-chat"]')
    expect(normaliseKey('[3,"deepseek-chat#vision@65536"]')).toBe('[3,"deepseek-chat"]')
    expect(normaliseKey('not json')).toBe('not json')
    expect(normaliseKey('["3","x"]')).toBe('["3","x"]')
    expect(normaliseKey(null)).toBe('')
  })
})

describe('describing a model', () => {
  test.each([
    // mark, route, locale, label, vision, inferredVision, seesImages
    ['org/whisper-large', undefined, 'zh-CN', '语音转写（推测）', undefined, false, false],
    ['gpt-image-1', { capabilities: { vision: 'unsupported' } }, 'zh-CN', '图片生成（推测）', 'unsupported', false, false],
    [
      'qwen-vl#vision',
      { unverifiedRoles: ['vision'], evidence: { vision: { source: 'model-mark' } }, capabilities: { vision: 'supported' } },
      'zh-CN', '图片理解（推测）', undefined, true, false,
    ],
    [
      'claimed#vision',
      { unverifiedRoles: ['vision'], evidence: { vision: { source: 'model-mark' } }, capabilities: { vision: 'supported' } },
      'zh-CN', '能力未标注', undefined, false, false,
    ],
    ['m#vision,tts', { capabilities: { vision: 'unsupported', tools: 'supported' } }, 'zh-CN', '语音合成 · 工具调用', 'unsupported', false, false],
    ['m#vision', undefined, 'en', 'Image understanding', undefined, false, true],
    [
      'm', { capabilities: { vision: 'supported', reasoning: 'supported', audioInput: 'supported', contextWindow: 32768 } },
      'en', 'Image understanding · Reasoning · Audio input · 32,768 context tokens', 'supported', false, true,
    ],
    ['deepseek-chat@65536', undefined, 'zh-CN', '能力未标注 · 65,536 上下文', undefined, false, false],
    ['qwen2-vl', undefined, 'en', 'Image understanding (inferred)', undefined, true, false],
  ])('%s', (mark, route, locale, label, vision, inferred, sees) => {
    const name = readModelMark(mark as string).name
    const d = describeModel(mark as string, route ? { [name]: route as any } : {}, locale as any)
    expect(d.label).toBe(label)
    expect(d.vision).toBe(vision)
    expect(d.inferredVision).toBe(inferred)
    expect(d.seesImages).toBe(sees)
  })
})

const providers: Provider[] = [
  { id: 1, name: 'Cloud', type: 'openai-compatible', baseUrl: 'https://a', models: ['deepseek-chat', 'qwen-vl#vision'], enabled: true, apiKeySet: true },
  { id: 2, name: 'Off', type: 'openai-compatible', baseUrl: 'https://b', models: ['x'], enabled: false, apiKeySet: true },
  { id: 3, name: 'Local', type: 'ollama', baseUrl: 'http://127.0.0.1:11434/v1', models: ['llama3', 'whisper@0'], enabled: true, apiKeySet: false, apiKeyOptional: true },
]

describe('model choices', () => {
  const choices = modelChoices(providers, 'zh-CN')

  test('enabled providers only, in order, keyed by the plain name', () => {
    expect(choices.map((c) => c.key)).toEqual([
      '[1,"deepseek-chat"]', '[1,"qwen-vl"]', '[3,"llama3"]', '[3,"whisper"]',
    ])
    expect(choices[1]).toMatchObject({ provider: 1, channel: 'Cloud', name: 'qwen-vl', seesImages: true })
  })

  test('the default falls back to the first choice', () => {
    expect(defaultChoice(choices, '[3,"llama3#tts"]')?.key).toBe('[3,"llama3"]')
    expect(defaultChoice(choices, '[2,"x"]')?.key).toBe('[1,"deepseek-chat"]')
    expect(defaultChoice(choices, null)?.key).toBe('[1,"deepseek-chat"]')
    expect(defaultChoice([], '[1,"a"]')).toBeNull()
  })

  test.each([
    [1, 'deepseek-chat', 'deepseek-chat'],
    [1, 'deepseek-chat@65536', 'deepseek-chat'],
    [1, 'deepseek-chat@065536', null],
    [1, 'deepseek-chat@0', null],
    [3, 'deepseek-chat', null],
    [2, 'x', null],
  ])('a chat on %s/%s uses %s', (pid, model, name) => {
    expect(findChatModel(choices, pid, model)?.name ?? null).toBe(name)
  })

  test('the picker search needs every word', () => {
    expect(filterChoices(choices, '  LOCAL  whis ').map((c) => c.name)).toEqual(['whisper'])
    expect(filterChoices(choices, '图片理解').map((c) => c.name)).toEqual(['qwen-vl'])
    expect(filterChoices(choices, '')).toHaveLength(4)
    expect(filterChoices(choices, 'nothing')).toEqual([])
  })

  test('role models keep the roles whose model is still a choice', () => {
    expect(roleModels({ vision: '[1,"qwen-vl#vision"]', stt: '[2,"x"]', tts: '', image: 'junk' }, choices)).toEqual({
      vision: { providerId: 1, model: 'qwen-vl' },
    })
  })
})
