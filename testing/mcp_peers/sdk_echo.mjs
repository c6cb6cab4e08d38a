// The protocol's TypeScript client timing echo round trips against the
// reference MCP server, for the benchmarks' comparison.
//   node sdk_echo.mjs stdio <server entry>   or   node sdk_echo.mjs http <url>
// Reads one count per input line, makes that many echo calls one after
// another and answers the nanoseconds they took, one line each.
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [kind, target] = process.argv.slice(2);
const transport =
  kind === 'stdio'
    ? new StdioClientTransport({ command: process.execPath, args: [target, 'stdio'], stderr: 'ignore' })
    : new StreamableHTTPClientTransport(new URL(target));
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(transport);
process.stdout.write('ready\n');

for await (const line of readline.createInterface({ input: process.stdin })) {
  const n = Number(line);
  if (!(n > 0)) break;
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    await client.callTool({ name: 'echo', arguments: { message: 'ping' } });
  }
  process.stdout.write(String(process.hrtime.bigint() - start) + '\n');
}
await client.close();
