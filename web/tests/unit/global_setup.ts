// Makes the document set once for the whole run.
import type { TestProject } from 'vitest/node'
import { documents } from '../fixtures/documents.mjs'

declare module 'vitest' {
  export interface ProvidedContext {
    documents: string
  }
}

export default async function setup(project: TestProject) {
  project.provide('documents', await documents())
}
