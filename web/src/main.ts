import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { installChatHooks } from './chat'

installChatHooks()
createApp(App).mount('#app')
