// The page side of the shell's device plugin "device-permissions": the share
// inbox and dictation, installed into the composer's device slots.
import { invoke } from './bridge'
import { device, type Share } from './device'
import { roleModels } from './models'
import { readAgentPrefs } from './prefs'
import { choices } from './providers'

const PLUGIN = 'plugin:device-permissions|'

// A share's manifest: {id, text, files: [{name, type}]}.
export function parseManifest(text: string): Share {
  const m = JSON.parse(text)
  if (!m || typeof m !== 'object' || typeof m.id !== 'string' || typeof m.text !== 'string' || !Array.isArray(m.files)) {
    throw new Error('分享内容无法读取')
  }
  const files = m.files.map((f: any) => {
    if (!f || typeof f.name !== 'string' || typeof f.type !== 'string') throw new Error('分享内容无法读取')
    return { name: f.name, type: f.type || 'application/octet-stream' }
  })
  return { id: m.id, text: m.text, files }
}

export function installDevicePlugin() {
  device.shareInbox = {
    async oldest() {
      const r = await invoke<{ manifest?: unknown } | null>(PLUGIN + 'inbox')
      if (!r || typeof r.manifest !== 'string') return null
      return parseManifest(r.manifest)
    },
    async file(id: string, index: number) {
      const r = await invoke<{ encoded?: unknown } | null>(PLUGIN + 'sharedfile', { id, index })
      return typeof r?.encoded === 'string' ? r.encoded : ''
    },
    async acknowledge(id: string) {
      await invoke(PLUGIN + 'ackshare', { id })
    },
  }
  // The desktop's recogniser is the user's transcription model: the plugin
  // is told which one along with the language.
  device.dictation = async (locale: string) => {
    const role = roleModels(readAgentPrefs().roles, choices.value).stt
    const args: Record<string, unknown> = { locale }
    if (role) args.role = role
    const r = await invoke<{ text?: unknown } | null>(PLUGIN + 'dictate', args)
    return { text: typeof r?.text === 'string' ? r.text : '' }
  }
}
