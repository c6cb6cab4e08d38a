// The Feishu/Lark open-platform Node SDK as a peer of our fake: its
// long-connection client receives message events and answers each one with
// a reply through the SDK's API client ("fail" makes the handler fail).
//   node feishu_sdk.mjs BASE_URL APP_ID APP_SECRET
import * as Lark from '@larksuiteoapi/node-sdk';

const [domain, appId, appSecret] = process.argv.slice(2);
const common = { appId, appSecret, domain, loggerLevel: Lark.LoggerLevel.debug };
const client = new Lark.Client(common);
const ws = new Lark.WSClient({ ...common, autoReconnect: false });

ws.start({
  eventDispatcher: new Lark.EventDispatcher({}).register({
    'im.message.receive_v1': async (data) => {
      const text = JSON.parse(data.message.content).text;
      if (text === 'fail') throw new Error('handler failed');
      const res = await client.im.v1.message.reply({
        path: { message_id: data.message.message_id },
        data: { msg_type: 'text', content: JSON.stringify({ text: `sdk: ${text} from ${data.sender.sender_id.open_id}` }) },
      });
      console.log('replied', res.code);
    },
  }),
});
