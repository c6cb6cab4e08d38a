// Which provider the editor view is open on (null: a new one).
import { reactive } from 'vue'
import type { Provider } from './models'
import { showView } from './layers'

export const editor = reactive({ provider: null as Provider | null, from: 'settings' as 'settings' | 'chat' })

export function openEditor(p: Provider | null) {
  editor.provider = p
  showView('provider')
}
