// The interface's stored choices that the session options are built from.
import { KEYS, readKey, writeKey } from './storage'
import { normaliseKey } from './models'

export interface SkillEntry {
  name: string
  dir: string
  enabled: boolean
}

export interface AgentPrefs {
  skills: SkillEntry[]
  roles: Record<string, string>
  codeMode: boolean
  reasoningSummary?: string
  [member: string]: unknown
}

export interface MCPEntry {
  name: string
  enabled?: boolean
  connectionId?: string
  revision?: number
  url?: string
  [field: string]: unknown
}

function parse(text: string | null): unknown {
  if (!text) return null
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

export function readAgentPrefs(): AgentPrefs {
  const v = parse(readKey(KEYS.agentPrefs)) as Partial<AgentPrefs> | null
  const prefs: AgentPrefs = {
    ...(v && typeof v === 'object' ? v : {}),
    skills: Array.isArray(v?.skills) ? v!.skills : [],
    roles: v?.roles && typeof v.roles === 'object' ? { ...v.roles } : {},
    codeMode: v?.codeMode === true,
  }
  for (const [role, key] of Object.entries(prefs.roles)) {
    prefs.roles[role] = normaliseKey(typeof key === 'string' ? key : '')
  }
  return prefs
}

export function writeAgentPrefs(prefs: AgentPrefs) {
  writeKey(KEYS.agentPrefs, JSON.stringify(prefs))
}

export function readMCPEntries(): MCPEntry[] {
  const v = parse(readKey(KEYS.mcp))
  return Array.isArray(v) ? (v.filter((e) => e && typeof e.name === 'string') as MCPEntry[]) : []
}

// "off" turns the approval of workspace writes off; anything else is on.
export function approvalOn(): boolean {
  return readKey(KEYS.approval) !== 'off'
}
