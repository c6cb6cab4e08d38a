// DingTalk's own Stream-mode client against the loopback fake: it opens a
// Stream connection, prints each robot message it receives as one line "PEER <json>"
// and acknowledges it. Runs until killed.
//
//   CONNECT_TO='{"api.dingtalk.com:443":41234,...}' NODE_EXTRA_CA_CERTS=ca.pem node dingtalk_stream_sdk.mjs <clientId> <clientSecret>
import tls from 'node:tls';

// Connections to host:port go to 127.0.0.1 at the mapped port; the name is
// still what TLS checks.
const table = JSON.parse(process.env.CONNECT_TO || '{}');
const connect = tls.connect;
tls.connect = function (...args) {
  let options = {};
  if (typeof args[0] === 'object') options = { ...args[0] };
  else {
    options.port = args[0];
    if (typeof args[1] === 'string') options.host = args[1];
    const rest = args.find((a, i) => i > 0 && typeof a === 'object');
    if (rest) Object.assign(options, rest);
  }
  const cb = args.find((a) => typeof a === 'function');
  const host = options.servername || options.host;
  const key = `${host}:${options.port || 443}`;
  if (table[key]) {
    options.servername = host;
    options.host = '127.0.0.1';
    options.port = table[key];
  } else {
    throw new Error(`no loopback mapping for ${key}`);
  }
  return cb ? connect.call(this, options, cb) : connect.call(this, options);
};

const { DWClient, TOPIC_ROBOT } = await import('dingtalk-stream');

const [clientId, clientSecret] = process.argv.slice(2);
const client = new DWClient({ clientId, clientSecret, keepAlive: false });
client.registerCallbackListener(TOPIC_ROBOT, (res) => {
  const message = JSON.parse(res.data);
  process.stdout.write('PEER ' + JSON.stringify({ messageId: res.headers.messageId, text: message.text?.content }) + '\n');
  client.socketCallBackResponse(res.headers.messageId, { handled: true });
});
await client.connect();
process.stdout.write('PEER ' + JSON.stringify({ connected: true }) + '\n');
