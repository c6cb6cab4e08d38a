// The room an element takes, kept in a CSS property of the page for what
// must keep clear of it: the alert bar lies above the composer, and the
// layers leave the alert bar its room at the top while they are open.
import { onBeforeUnmount, watch, type Ref } from 'vue'

export function keepRoom(el: Ref<HTMLElement | null>, property: string, active: () => boolean = () => true) {
  const root = document.documentElement
  let observer: ResizeObserver | undefined
  const clear = () => {
    observer?.disconnect()
    observer = undefined
    root.style.removeProperty(property)
  }
  watch(
    [el, active],
    ([target, on]) => {
      clear()
      if (!target || !on) return
      const measure = () => root.style.setProperty(property, `${target.offsetHeight}px`)
      measure()
      if (typeof ResizeObserver !== 'undefined') {
        observer = new ResizeObserver(measure)
        observer.observe(target)
      }
    },
    { immediate: true, flush: 'post' },
  )
  onBeforeUnmount(clear)
}
