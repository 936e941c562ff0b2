// Encodes texts with a second, independent tokenizer.json implementation
// (transformers.js) so tests can compare ids. Input on stdin: a JSON array of
// {"tokenizer": <path>, "text": <text>, "pair": <text or null>}; output: a
// JSON array of id arrays in the same order.
const fs = require('node:fs');
const { PreTrainedTokenizer } = require('@huggingface/transformers');

const cases = JSON.parse(fs.readFileSync(0, 'utf8'));
const loaded = new Map();
const out = cases.map(({ tokenizer, text, pair }) => {
  if (!loaded.has(tokenizer)) {
    loaded.set(tokenizer, new PreTrainedTokenizer(JSON.parse(fs.readFileSync(tokenizer, 'utf8')), {}));
  }
  const t = loaded.get(tokenizer);
  return pair == null ? t.encode(text) : t.encode(text, { text_pair: pair });
});
process.stdout.write(JSON.stringify(out));
