declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, any>
  export default component
}

// The PDF library's text build: importing it installs the parser on this
// thread (no types of its own).
declare module 'pdfjs-dist/legacy/build/pdf.worker.mjs'
