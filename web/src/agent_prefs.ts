// The agent page's rules: the preferences kept in local storage, importing
// a skill file, and the email account form.
import { reactive } from 'vue'
import { readAgentPrefs, writeAgentPrefs, type AgentPrefs, type SkillEntry } from './prefs'

export const agent = reactive({ prefs: readAgentPrefs() })

// Writes the whole object back and replaces the one in memory.
export function setAgentPrefs(prefs: AgentPrefs) {
  agent.prefs = prefs
  writeAgentPrefs(prefs)
}

export const REASONING_SUMMARIES = [
  { value: 'none', label: '不请求摘要' },
  { value: 'auto', label: '自动摘要' },
  { value: 'concise', label: '简短摘要' },
  { value: 'detailed', label: '详细摘要' },
] as const

export const SKILL_LIMIT = 256 * 1024

// The skill's name: the value of its first "name:" line, else the file name.
export function skillName(text: string, fileName: string): string {
  for (const line of text.split(/\r?\n/)) {
    if (line.startsWith('name:')) {
      const value = line.slice(5).trim()
      if (value) return value
      break
    }
  }
  return fileName
}

// Reads a picked skill file and imports it through the shell; answers the
// new preferences.
export async function importSkill(
  file: File,
  prefs: AgentPrefs,
  importText: (text: string) => Promise<string>,
): Promise<AgentPrefs> {
  if (file.size > SKILL_LIMIT) throw new Error('技能超过 256 KiB')
  const text = await file.text()
  const name = skillName(text, file.name)
  if (prefs.skills.some((s) => s.name === name)) throw new Error('已导入同名技能')
  const dir = await importText(text)
  const skill: SkillEntry = { name, dir, enabled: true }
  return { ...prefs, skills: [...prefs.skills, skill] }
}

export interface MailAccount {
  Address: string
  Name: string
  Username: string
  Password: string
  IMAPHost: string
  IMAPPort: number
  SMTPHost: string
  SMTPPort: number
}

export interface MailForm {
  address: string
  password: string
  username: string
  imapHost: string
  imapPort: string | number
  smtpHost: string
  smtpPort: string | number
}

export function mailForm(a: MailAccount | null): MailForm {
  const port = (n: number | undefined) => (n ? String(n) : '')
  return {
    address: a?.Address ?? '',
    password: '',
    username: a?.Username ?? '',
    imapHost: a?.IMAPHost ?? '',
    imapPort: port(a?.IMAPPort),
    smtpHost: a?.SMTPHost ?? '',
    smtpPort: port(a?.SMTPPort),
  }
}

// The account the form saves; empty servers and ports are left for the
// kernel to complete from the address's provider. A number field's model
// may hold a number rather than its text.
export function mailAccount(f: MailForm, old: MailAccount | null): MailAccount {
  const text = (v: string | number | undefined) => String(v ?? '').trim()
  const port = (v: string | number) => {
    const n = Number(text(v))
    return text(v) !== '' && Number.isInteger(n) && n > 0 ? n : 0
  }
  return {
    Address: text(f.address),
    Name: old?.Name ?? '',
    Username: text(f.username),
    Password: f.password,
    IMAPHost: text(f.imapHost),
    IMAPPort: port(f.imapPort),
    SMTPHost: text(f.smtpHost),
    SMTPPort: port(f.smtpPort),
  }
}

export interface MailSettings {
  accounts: MailAccount[]
  selected: string
}

export function mailSettings(answer: any): MailSettings {
  return {
    accounts: Array.isArray(answer?.accounts) ? answer.accounts : [],
    selected: typeof answer?.selected === 'string' ? answer.selected : '',
  }
}

// "收信：… · 发信：…" with "正常" for a check that passed.
export function mailTestText(answer: any, translate: (t: string, v?: Record<string, string>) => string): string {
  const part = (s: any) => (s?.ok ? translate('正常') : String(s?.error ?? ''))
  return translate('收信：{imap} · 发信：{smtp}', { imap: part(answer?.imap), smtp: part(answer?.smtp) })
}
