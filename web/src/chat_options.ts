// The session options of the open chat, from the settings of this page.
import { chatModel, lists } from './state'
import { locale } from './i18n'
import { buildSessionOptions } from './options'
import { approvalOn } from './prefs'
import { agent } from './agent_prefs'
import { mcp } from './tool_settings'
import type { ModelChoice } from './models'
import { choices } from './providers'

export function chatSessionOptions(choice: ModelChoice | null = chatModel.choice): Record<string, unknown> {
  return buildSessionOptions({
    locale: locale.value,
    engines: lists.engines,
    prefs: agent.prefs,
    choices: choices.value,
    chatChoice: choice,
    mcp: mcp.entries,
    approvalOn: approvalOn(),
  })
}
