// Settings views beyond the model ones: each is offered on the settings page
// once its screen exists.
import type { Component } from 'vue'
import { shallowReactive } from 'vue'
import { readMCPEntries } from './prefs'

export const settingsViews = shallowReactive({
  search: null as Component | null,
  mcp: null as Component | null,
  mcpCount: () => readMCPEntries().filter((e) => e.enabled).length,
})
