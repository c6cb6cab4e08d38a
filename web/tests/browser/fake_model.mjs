// A loopback model service speaking the chat-completions format: it lists
// its models, answers each chat request with the next scripted reply (a
// default text when the script is empty; a function makes the reply from the
// request) and each transcription with the next scripted text. A reply can
// wait for release() before or after some of its pieces.
import http from 'node:http'

const event = (payload) => `data: ${JSON.stringify(payload)}\n\n`
const choice = (delta, finish = null) => ({ choices: [{ index: 0, delta, finish_reason: finish }] })

export const chunk = {
  text: (content) => event(choice({ content })),
  reasoning: (reasoning_content) => event(choice({ reasoning_content })),
  tool: (id, name, args) =>
    event(choice({ tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: args } }] })),
  finish: (reason) => event(choice({}, reason)),
  usage: () => event({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } }),
  done: () => 'data: [DONE]\n\n',
}

// A text answer in pieces.
export function textReply(pieces, opts = {}) {
  return { pieces: [...pieces.map(chunk.text), chunk.finish('stop'), chunk.usage(), chunk.done()], ...opts }
}

// One tool call, then the end of the round.
export function toolReply(id, name, args, opts = {}) {
  return {
    pieces: [chunk.tool(id, name, JSON.stringify(args)), chunk.finish('tool_calls'), chunk.usage(), chunk.done()],
    ...opts,
  }
}

export async function startFakeModel({ models = ['fake-chat', 'fake-vision-vl'] } = {}) {
  const script = []
  // Texts of the transcription endpoint, one per request ("" when none is left).
  const transcripts = []
  const requests = []
  const waiting = []
  // Each stalled reply waits for one release, oldest first; a release
  // with nothing stalled is kept for the next stall.
  let credits = 0
  const stalls = []
  const release = () => {
    const s = stalls.shift()
    if (s) s()
    else credits++
  }
  const gate = () => {
    if (credits > 0) {
      credits--
      return Promise.resolve()
    }
    return new Promise((r) => stalls.push(r))
  }

  const server = http.createServer((req, res) => {
    const parts = []
    req.on('data', (d) => parts.push(d))
    req.on('end', async () => {
      const raw = Buffer.concat(parts)
      const entry = { method: req.method, url: req.url, headers: req.headers, body: raw.toString(), raw }
      requests.push(entry)
      for (const w of waiting.splice(0)) w()
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ object: 'list', data: models.map((id) => ({ id, object: 'model' })) }))
        return
      }
      if (req.method === 'POST' && req.url.startsWith('/v1/audio/transcriptions')) {
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ text: transcripts.shift() ?? '' }))
        return
      }
      if (req.method !== 'POST' || !req.url.startsWith('/v1/chat/completions')) {
        res.writeHead(404)
        res.end()
        return
      }
      // A scripted reply may be a function of the request it answers.
      let reply = script.shift() ?? textReply(['Hello', ' from the fake model.'])
      if (typeof reply === 'function') reply = reply(JSON.parse(entry.body))
      if (reply.status && reply.status !== 200) {
        res.writeHead(reply.status, { 'content-type': 'application/json' })
        res.end(reply.body ?? '{}')
        return
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' })
      for (let i = 0; i < reply.pieces.length; i++) {
        if (i === reply.stallAfter) await gate()
        if (res.destroyed) return
        res.write(reply.pieces[i])
        if (reply.interval) await new Promise((r) => setTimeout(r, reply.interval))
      }
      res.end()
    })
  })
  server.keepAliveTimeout = 1000
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const base = `http://127.0.0.1:${server.address().port}/v1`
  return {
    base,
    requests,
    // Chat requests only, their bodies parsed.
    chats: () => requests.filter((r) => r.url.startsWith('/v1/chat/completions')).map((r) => JSON.parse(r.body)),
    enqueue: (...replies) => script.push(...replies),
    transcribe: (...texts) => transcripts.push(...texts),
    transcriptions: () => requests.filter((r) => r.url.startsWith('/v1/audio/transcriptions')),
    // Lets the next stalled reply go on (in the order they stalled).
    release,
    async waitForChats(n, ms = 20000) {
      const end = Date.now() + ms
      while (requests.filter((r) => r.url.startsWith('/v1/chat/completions')).length < n) {
        if (Date.now() > end) throw new Error(`the model saw fewer than ${n} chat requests`)
        await new Promise((r) => {
          waiting.push(r)
          setTimeout(r, 200)
        })
      }
    },
    close: () =>
      new Promise((r) => {
        for (const s of stalls.splice(0)) s()
        server.closeAllConnections?.()
        server.close(r)
      }),
  }
}
