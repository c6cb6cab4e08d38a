import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { installChatHooks } from './chat'
import { installDevicePlugin } from './device_plugin'
import { installSystemUI } from './system_ui'
import { reloadOnNewToken } from './bridge'

installChatHooks()
installDevicePlugin()
installSystemUI()
reloadOnNewToken()
createApp(App).mount('#app')
