// Telegram's mainstream Bot API client on long polling, pointed at a fake
// API root: answers the first text message with "echo: " and its text, then
// stops. Prints what it went through; exits non-zero on any error.
import { Bot } from "grammy";

const [apiRoot, token] = process.argv.slice(2);
const bot = new Bot(token, { client: { apiRoot } });
bot.on("message:text", async (ctx) => {
  const sent = await ctx.reply("echo: " + ctx.message.text);
  console.log("replied " + sent.message_id + " in " + sent.chat.id);
  bot.stop();
});
bot.catch((err) => {
  console.error("handler failed: " + err.message);
  process.exit(1);
});
try {
  await bot.start({ timeout: 2, onStart: (me) => console.log("started as " + me.username) });
  console.log("stopped");
} catch (err) {
  console.error("polling failed: " + err.message);
  process.exit(1);
}
