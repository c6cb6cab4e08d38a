// The options every "session/start" and "session/resume" carries.
import type { Locale } from './i18n'
import { roleModels, type ModelChoice } from './models'
import type { AgentPrefs, MCPEntry } from './prefs'
import { engineInUse } from './tool_settings'

export const BUILTINS = [
  'read_file', 'write_file', 'edit_file', 'list_dir', 'search_files', 'current_time',
  'read_office', 'write_docx', 'edit_docx', 'write_xlsx', 'write_pptx',
] as const

export interface SearchEngine {
  enabled?: boolean
  apiKeySet?: boolean
}

export interface OptionInputs {
  locale: Locale
  engines: SearchEngine[]
  prefs: AgentPrefs
  choices: ModelChoice[]
  // The chat's own model choice; null when the chat's model is no choice.
  chatChoice: ModelChoice | null
  mcp: MCPEntry[]
  approvalOn: boolean
}

export function approvalPolicy(on: boolean): 'always' | 'on-write' {
  return on ? 'always' : 'on-write'
}

export function buildSessionOptions(inp: OptionInputs): Record<string, unknown> {
  const builtins: string[] = [...BUILTINS]
  if (engineInUse(inp.engines)) builtins.push('web_search')
  const mcpServers: Record<string, Record<string, unknown>> = {}
  for (const e of inp.mcp) {
    if (!e.enabled) continue
    mcpServers[e.name] = e.connectionId
      ? { mobileConnection: e.connectionId, mobileRevision: e.revision ?? 0 }
      : { url: e.url ?? '' }
  }
  return {
    locale: inp.locale,
    enabledBuiltins: builtins,
    roles: roleModels(inp.prefs.roles, inp.choices),
    modelSeesImages: inp.chatChoice?.seesImages ?? false,
    skillDirs: inp.prefs.skills.filter((s) => s.enabled).map((s) => s.dir),
    enableAttachments: true,
    enableEmail: true,
    codeMode: inp.prefs.codeMode,
    mcpServers,
    approvalPolicy: approvalPolicy(inp.approvalOn),
  }
}
