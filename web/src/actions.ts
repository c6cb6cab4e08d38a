// Runs a view's actions one at a time: a new one is ignored while one runs,
// and a failure's message is kept for the view to show.
import type { Ref } from 'vue'
import { errorText } from './state'

export function oneAtATime(running: Ref<boolean>, failure: Ref<string>) {
  return async (action: () => Promise<unknown>): Promise<void> => {
    if (running.value) return
    running.value = true
    failure.value = ''
    try {
      await action()
    } catch (e) {
      failure.value = errorText(e)
    } finally {
      running.value = false
    }
  }
}
