// Runs the reference MCP server's streamable HTTP transport on 127.0.0.1 at
// the port MCP_PORT names, or one the system picks, and writes that port to
// the file named by MCP_PORT_FILE once it listens.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const entry = path.join(here, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const portFile = process.env.MCP_PORT_FILE;

const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  const cb = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
  this.once('listening', () => {
    const port = this.address().port;
    if (portFile) {
      fs.writeFileSync(portFile + '.tmp', String(port));
      fs.renameSync(portFile + '.tmp', portFile);
    }
  });
  return listen.call(this, Number(process.env.MCP_PORT || 0), '127.0.0.1', cb);
};

process.argv = [process.argv[0], entry, 'streamableHttp'];
await import(entry);
