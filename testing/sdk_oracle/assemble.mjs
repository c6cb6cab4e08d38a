// Streams answers from the loopback fake model service through the vendors'
// own SDKs and prints what each SDK assembled, one JSON object per answer:
//   {text, reasoning, toolCalls: [{id, name, arguments}], signature, usage: {input, output, total}}
//
//   node assemble.mjs responses|anthropic|gemini <server origin> <answers>
//
// The answers are taken from the fake's script in order, one request each.
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';
import OpenAI from 'openai';

const [dialect, origin, countText] = process.argv.slice(2);
const count = Number(countText);
const key = 'sk-test';

async function responses() {
  const client = new OpenAI({ apiKey: key, baseURL: `${origin}/v1`, maxRetries: 0 });
  const stream = client.responses.stream({ model: 'fake-model', input: 'hello' });
  let reasoning = '';
  stream.on('response.reasoning_summary_text.delta', (e) => { reasoning += e.delta; });
  const final = await stream.finalResponse();
  const toolCalls = final.output
    .filter((item) => item.type === 'function_call')
    .map((item) => ({ id: item.call_id, name: item.name, arguments: item.arguments }));
  return {
    text: final.output_text,
    reasoning,
    toolCalls,
    signature: '',
    usage: {
      input: final.usage.input_tokens,
      output: final.usage.output_tokens,
      total: final.usage.total_tokens,
    },
  };
}

async function anthropic() {
  const client = new Anthropic({ apiKey: key, baseURL: origin, maxRetries: 0 });
  const stream = client.messages.stream({
    model: 'fake-model',
    max_tokens: 1024,
    messages: [{ role: 'user', content: 'hello' }],
  });
  const message = await stream.finalMessage();
  const blocks = (type) => message.content.filter((b) => b.type === type);
  const u = message.usage;
  const input = u.input_tokens + (u.cache_read_input_tokens ?? 0) + (u.cache_creation_input_tokens ?? 0);
  return {
    text: blocks('text').map((b) => b.text).join(''),
    reasoning: blocks('thinking').map((b) => b.thinking).join(''),
    toolCalls: blocks('tool_use').map((b) => ({ id: b.id, name: b.name, arguments: JSON.stringify(b.input) })),
    signature: blocks('thinking').map((b) => b.signature).join(''),
    usage: { input, output: u.output_tokens, total: input + u.output_tokens },
  };
}

async function gemini() {
  const ai = new GoogleGenAI({ apiKey: key, httpOptions: { baseUrl: origin } });
  const stream = await ai.models.generateContentStream({ model: 'fake-model', contents: 'hello' });
  let text = '';
  let reasoning = '';
  const toolCalls = [];
  let usage = { input: 0, output: 0, total: 0 };
  for await (const chunk of stream) {
    for (const part of chunk.candidates?.[0]?.content?.parts ?? []) {
      if (part.thought) reasoning += part.text ?? '';
      else if (part.text) text += part.text;
    }
    for (const call of chunk.functionCalls ?? []) {
      toolCalls.push({ id: call.id ?? '', name: call.name, arguments: JSON.stringify(call.args ?? {}) });
    }
    const m = chunk.usageMetadata;
    if (m && m.totalTokenCount > 0) {
      usage = {
        input: m.promptTokenCount ?? 0,
        output: (m.candidatesTokenCount ?? 0) + (m.thoughtsTokenCount ?? 0),
        total: m.totalTokenCount,
      };
    }
  }
  return { text, reasoning, toolCalls, signature: '', usage };
}

const read = { responses, anthropic, gemini }[dialect];
if (!read) {
  console.error(`unknown dialect ${dialect}`);
  process.exit(2);
}
const out = [];
for (let i = 0; i < count; i++) out.push(await read());
process.stdout.write(JSON.stringify(out));
