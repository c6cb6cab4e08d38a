import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { installChatHooks } from './chat'
import { installDevicePlugin } from './device_plugin'
import { installSystemUI } from './system_ui'
import { reloadOnNewToken } from './bridge'
import { loadPageState } from './page_state'
import { carryHeldTexts, takeHeldTexts } from './held_drafts'

installChatHooks()
installDevicePlugin()
installSystemUI()
reloadOnNewToken()
takeHeldTexts()
carryHeldTexts()
// What the page kept comes first: the interface reads it as it starts.
void loadPageState().then(() => createApp(App).mount('#app'))
