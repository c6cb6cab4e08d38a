import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { installChatHooks } from './chat'
import { installDevicePlugin } from './device_plugin'
import { installSystemUI } from './system_ui'

installChatHooks()
installDevicePlugin()
installSystemUI()
createApp(App).mount('#app')
