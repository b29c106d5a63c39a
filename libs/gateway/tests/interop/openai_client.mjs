// Drives the gateway with the stock OpenAI client: lists the models, runs a
// plain and a streamed chat, and a stream that ends in an error frame.
// Prints one JSON line with what it saw. With the mode "engine" (a node on a
// real engine) the streamed chat is short and the failing stream is skipped.
// With the mode "concurrent" and a count, it only runs that many streamed
// chats without a token limit at once and reports how each ended.
import OpenAI from 'openai';

const [, , baseURL, model, mode, count] = process.argv;
const engine = mode === 'engine' || mode === 'concurrent';
const client = new OpenAI({ baseURL, apiKey: 'unused-by-the-gateway', maxRetries: 0 });
const messages = [{ role: 'user', content: engine ? 'Hello there' : 'hi' }];
const out = {};

if (mode === 'concurrent') {
  const one = async () => {
    let text = '';
    let finish = null;
    let usage = null;
    try {
      const stream = await client.chat.completions.create({ model, messages, stream: true, temperature: 0 });
      for await (const chunk of stream) {
        text += chunk.choices[0]?.delta?.content ?? '';
        finish = chunk.choices[0]?.finish_reason ?? finish;
        usage = chunk.usage ?? usage;
      }
      return { text, finish, usage, error: null };
    } catch (e) {
      // An error frame: the gateway's error object (code, message, ...).
      return { text, finish, usage, error: e?.error ?? { message: String(e?.message ?? e) } };
    }
  };
  out.answers = await Promise.all(Array.from({ length: Number(count) }, one));
  console.log(JSON.stringify(out));
  process.exit(0);
}

const models = [];
for await (const m of client.models.list()) models.push(m.id);
out.models = models;

const plain = await client.chat.completions.create({ model, messages, max_tokens: 8, ...(engine ? { temperature: 0 } : {}) });
out.plain = plain.choices[0].message.content;
out.plain_finish = plain.choices[0].finish_reason;
out.plain_usage = plain.usage ?? null;

const stream = await client.chat.completions.create(
  engine ? { model, messages, stream: true, max_tokens: 24, temperature: 0 } : { model, messages, stream: true });
let text = '';
let finish = null;
for await (const chunk of stream) {
  text += chunk.choices[0]?.delta?.content ?? '';
  finish = chunk.choices[0]?.finish_reason ?? finish;
}
out.stream = text;
out.stream_finish = finish;

if (engine) {
  console.log(JSON.stringify(out));
  process.exit(0);
}

try {
  const failing = await client.chat.completions.create({ model, messages, stream: true });
  for await (const chunk of failing) {
    void chunk;
  }
  out.stream_error = null;
} catch (e) {
  out.stream_error = String(e?.message ?? e);
}

console.log(JSON.stringify(out));
