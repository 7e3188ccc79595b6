#!/usr/bin/env node
// The reference of bench/router_inference.sh: the models of make_models.py, exported by
// export_onnx.py, run by onnxruntime-node under the load wrk puts on plovrek. C callers in a
// closed loop, each sending its next request as soon as its last one is answered, for a
// duration; one line per point:
//
//   REFERENCE case=all tokens=24+30+24 clients=8 mode=per-request sessions=4 threads=1
//             requests=... rps=... p50_us=... p99_us=...
//
// Modes:
//   per-request  every request is one run of each of its models on its own (batch of 1). The
//                thread splits tried: one session or min(C, processors) sessions per model,
//                each with 1, 2, 4 or `processors` intra-op threads, no more threads than
//                processors for a model; the best (highest req/s over --trial seconds) is
//                measured for --duration and reported with its split.
//   batched      dynamic batching on one session per model: requests that arrive while a batch
//                runs go in the next batch at once; otherwise the first arrival opens a window
//                of --window-ms (2 ms) and what arrives in it joins (at most --max-batch).
//                Batches are padded to their longest text and masked. Threads tried as above.
//
// A case is one model (embedding, fact-check, domain) or `all`, the three for each request, as
// that configuration of plovrek evaluates its three kinds of signal; they run side by side, as
// plovrek's signals do, each model with sessions of its own.
// The request text is the prompt file with "{n}" replaced by a 7-digit number, as wrk's first
// request of a thread has it, tokenised with the model's tokenizer.json the way plovrek's
// tokenizers do (WordPiece, byte-level BPE); --tokens N gives every model N random ids instead.
// Every request carries the same ids: onnxruntime keeps no cache.
//
// onnxruntime-node runs a session synchronously on the thread that calls it, so each session
// lives in a worker thread of its own, and callers queue for an idle one: with one session,
// concurrent callers wait their turn as they would for any single session.
//
//   node harness.js --case fact-check --models DIR --onnx DIR --prompt FILE --clients 1,8,32
//                   [--duration 10] [--trial 2] [--warmup 1] [--mode per-request,batched]
//                   [--processors N] [--window-ms 2] [--max-batch 64]
//   node harness.js --check --onnx DIR   # onnxruntime against torch on export_onnx.py's batch

'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { performance } = require('node:perf_hooks');
const ort = require('onnxruntime-node');

const MODELS = {
  // name: folder of make_models.py (its tokenizer.json and config.json), output of the ONNX file
  embedding: { folder: 'minilm', output: 'embedding' },
  'fact-check': { folder: 'hub/models--plovrek--fact-check-classifier', output: 'probabilities' },
  domain: { folder: 'domain', output: 'probabilities' },
};
const CASES = {
  embedding: ['embedding'],
  'fact-check': ['fact-check'],
  domain: ['domain'],
  all: ['embedding', 'fact-check', 'domain'],
};

function sessionOptions(threads) {
  return {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  };
}

function int64Tensor(values, dims) {
  return new ort.Tensor('int64', BigInt64Array.from(values, BigInt), dims);
}

// ---------------------------------------------------------------------------------------------
// Worker: one session of one model, runs the batches the main thread sends.

async function workerMain() {
  const { file, output, pad, threads } = workerData;
  const session = await ort.InferenceSession.create(file, sessionOptions(threads));
  parentPort.on('message', async ({ id, requests }) => {
    // requests: the ids of each text of the batch, padded here to the longest.
    const rows = requests.length;
    const longest = Math.max(...requests.map((r) => r.length));
    const ids = new BigInt64Array(rows * longest).fill(BigInt(pad));
    const mask = new BigInt64Array(rows * longest);
    requests.forEach((r, row) => {
      r.forEach((token, t) => {
        ids[row * longest + t] = BigInt(token);
        mask[row * longest + t] = 1n;
      });
    });
    const result = await session.run({
      input_ids: new ort.Tensor('int64', ids, [rows, longest]),
      attention_mask: new ort.Tensor('int64', mask, [rows, longest]),
    });
    if (result[output].dims[0] !== rows) throw new Error(`${output}: ${result[output].dims}`);
    parentPort.postMessage({ id });
  });
  parentPort.postMessage({ ready: true });
}

// ---------------------------------------------------------------------------------------------
// Tokenizers: the two kinds make_models.py writes, as plovrek's src/signals/tokenizer runs them.

function isPunctuation(c) {
  const cp = c.codePointAt(0);
  if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
      (cp >= 123 && cp <= 126)) return true;
  return /\p{P}/u.test(c);
}

function isCjk(cp) {
  return (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0x3400 && cp <= 0x4dbf) ||
    (cp >= 0x20000 && cp <= 0x2a6df) || (cp >= 0x2a700 && cp <= 0x2b73f) ||
    (cp >= 0x2b740 && cp <= 0x2b81f) || (cp >= 0x2b820 && cp <= 0x2ceaf) ||
    (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0x2f800 && cp <= 0x2fa1f);
}

function specialIds(tokenizer) {
  const s = tokenizer.post_processor.special_tokens;
  return { cls: s['[CLS]'].ids[0], sep: s['[SEP]'].ids[0] };
}

function wordPiece(tokenizer, text) {
  const { vocab, unk_token: unk, continuing_subword_prefix: prefix } = tokenizer.model;
  const maxChars = tokenizer.model.max_input_chars_per_word;
  // BertNormalizer: clean the text, space out CJK, lower case and strip accents.
  let clean = '';
  for (const c of text) {
    const cp = c.codePointAt(0);
    if (cp === 0 || cp === 0xfffd || (/\p{C}/u.test(c) && !/[\t\n\r]/.test(c))) continue;
    clean += /\s/u.test(c) ? ' ' : isCjk(cp) ? ` ${c} ` : c;
  }
  clean = clean.toLowerCase().normalize('NFD').replace(/\p{Mn}/gu, '');
  // BertPreTokenizer: split on white space, each punctuation character a word of its own.
  const words = [];
  for (const chunk of clean.split(/\s+/u)) {
    let word = '';
    for (const c of chunk) {
      if (isPunctuation(c)) {
        if (word) words.push(word);
        words.push(c);
        word = '';
      } else {
        word += c;
      }
    }
    if (word) words.push(word);
  }
  const { cls, sep } = specialIds(tokenizer);
  const ids = [cls];
  for (const word of words) {
    const chars = [...word];
    if (chars.length > maxChars) {
      ids.push(vocab[unk]);
      continue;
    }
    const pieces = [];
    let start = 0;
    while (start < chars.length) {
      let end = chars.length;
      let found = null;
      while (start < end) {
        const piece = (start > 0 ? prefix : '') + chars.slice(start, end).join('');
        if (piece in vocab) {
          found = vocab[piece];
          break;
        }
        --end;
      }
      if (found === null) break;
      pieces.push(found);
      start = end;
    }
    if (start < chars.length) ids.push(vocab[unk]);
    else ids.push(...pieces);
  }
  ids.push(sep);
  return ids;
}

function byteToUnicode() {
  const keep = [];
  for (let b = 33; b <= 126; ++b) keep.push(b);
  for (let b = 161; b <= 172; ++b) keep.push(b);
  for (let b = 174; b <= 255; ++b) keep.push(b);
  const chars = keep.slice();
  let n = 0;
  for (let b = 0; b < 256; ++b) {
    if (!keep.includes(b)) {
      keep.push(b);
      chars.push(256 + n++);
    }
  }
  const map = new Array(256);
  keep.forEach((b, i) => { map[b] = String.fromCodePoint(chars[i]); });
  return map;
}

function bytePairs(tokenizer, text) {
  const { vocab, merges } = tokenizer.model;
  const ranks = new Map();
  merges.forEach((m, i) => ranks.set(Array.isArray(m) ? m.join(' ') : m, i));
  const toChar = byteToUnicode();
  const pattern =
    /'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+/gu;
  const { cls, sep } = specialIds(tokenizer);
  const ids = [cls];
  for (const piece of text.normalize('NFC').match(pattern) || []) {
    let symbols = [...Buffer.from(piece, 'utf8')].map((b) => toChar[b]);
    // Merge the pair of the lowest rank, everywhere it occurs, until none is left.
    for (;;) {
      let best = -1;
      let bestRank = Infinity;
      for (let i = 0; i + 1 < symbols.length; ++i) {
        const rank = ranks.get(`${symbols[i]} ${symbols[i + 1]}`);
        if (rank !== undefined && rank < bestRank) {
          bestRank = rank;
          best = i;
        }
      }
      if (best < 0) break;
      const [a, b] = [symbols[best], symbols[best + 1]];
      const merged = [];
      for (let i = 0; i < symbols.length; ++i) {
        if (i + 1 < symbols.length && symbols[i] === a && symbols[i + 1] === b) {
          merged.push(a + b);
          ++i;
        } else {
          merged.push(symbols[i]);
        }
      }
      symbols = merged;
    }
    for (const s of symbols) {
      if (!(s in vocab)) throw new Error(`BPE symbol ${JSON.stringify(s)} is not in the vocab`);
      ids.push(vocab[s]);
    }
  }
  ids.push(sep);
  return ids;
}

function tokenize(folder, text) {
  const tokenizer = JSON.parse(fs.readFileSync(path.join(folder, 'tokenizer.json'), 'utf8'));
  switch (tokenizer.model.type) {
    case 'WordPiece': return wordPiece(tokenizer, text);
    case 'BPE': return bytePairs(tokenizer, text);
    default: throw new Error(`${folder}: tokenizer model ${tokenizer.model.type}`);
  }
}

// ---------------------------------------------------------------------------------------------
// Main thread: the executors, the queue in front of them and the callers.

class Pool {
  // `sessions` workers, each with a session of `model` and `threads` intra-op threads.
  static async create(model, sessions, threads) {
    const pool = new Pool();
    pool.workers = [];
    pool.pending = new Map();
    pool.nextId = 0;
    await Promise.all(Array.from({ length: sessions }, () => new Promise((resolve, reject) => {
      const worker = new Worker(__filename, { workerData: { ...model, threads } });
      worker.busy = false;
      worker.on('error', (e) => { console.error(e); process.exit(1); });
      worker.on('message', (message) => {
        if (message.ready) {
          pool.workers.push(worker);
          resolve();
          return;
        }
        const done = pool.pending.get(message.id);
        pool.pending.delete(message.id);
        worker.busy = false;
        done();
      });
      worker.once('exit', (code) => { if (code !== 0) reject(new Error(`worker exit ${code}`)); });
    })));
    return pool;
  }

  idle() { return this.workers.find((w) => !w.busy); }

  run(worker, requests, done) {
    const id = this.nextId++;
    worker.busy = true;
    this.pending.set(id, done);
    worker.postMessage({ id, requests });
  }

  async close() { await Promise.all(this.workers.map((w) => w.terminate())); }
}

// Requests wait here for an idle executor; a batching queue hands over batches.
class Queue {
  constructor(pool, { maxBatch, windowMs }) {
    Object.assign(this, { pool, maxBatch, windowMs, waiting: [], timer: null, windowOver: false });
  }

  submit(request) {
    return new Promise((resolve) => {
      // Arrived while every executor was busy: it goes in the next batch without a window.
      const busy = !this.pool.idle();
      this.waiting.push({ request, resolve, busy });
      this.pump();
    });
  }

  pump() {
    for (let worker = this.pool.idle(); worker && this.waiting.length > 0;
      worker = this.pool.idle()) {
      if (this.maxBatch > 1 && this.waiting.length < this.maxBatch && !this.waiting[0].busy &&
          !this.windowOver) {
        if (!this.timer) {
          this.timer = setTimeout(() => {
            this.timer = null;
            this.windowOver = true;
            this.pump();
          }, this.windowMs);
        }
        return;
      }
      if (this.timer) clearTimeout(this.timer);
      this.timer = null;
      this.windowOver = false;
      const batch = this.waiting.splice(0, this.maxBatch);
      this.pool.run(worker, batch.map((b) => b.request), () => {
        // Those that came while this batch ran go first, then its callers send again.
        this.pump();
        batch.forEach((b) => b.resolve());
      });
    }
  }
}

// C callers in a closed loop: `warmup` seconds unmeasured, then `duration` seconds whose
// answers count. A request goes to every model's queue at once and is answered when all have
// run it, as plovrek evaluates a request's signals side by side. Returns requests, req/s, p50
// and p99 (µs) of the answers within the window.
async function closedLoop(queues, request, clients, warmup, duration) {
  const start = performance.now();
  const from = start + warmup * 1000;
  const until = from + duration * 1000;
  const latencies = [];
  const caller = async () => {
    while (performance.now() < until) {
      const sent = performance.now();
      await Promise.all(queues.map((queue, k) => queue.submit(request[k])));
      const answered = performance.now();
      if (answered >= from && answered <= until) latencies.push(answered - sent);
    }
  };
  await Promise.all(Array.from({ length: clients }, caller));
  latencies.sort((a, b) => a - b);
  const n = latencies.length;
  const at = (q) => (n === 0 ? 0
    : Math.round(1000 * latencies[Math.min(n - 1, Math.floor(q * n))]));
  return {
    requests: n,
    rps: n / duration,
    p50_us: at(0.5),
    p99_us: at(0.99),
  };
}

function parseArgs(argv) {
  const args = {
    duration: 10, warmup: 1, mode: 'per-request,batched', processors: os.availableParallelism(),
    'window-ms': 2, 'max-batch': 64, clients: '1',
  };
  for (let i = 0; i < argv.length; ++i) {
    const key = argv[i].replace(/^--/, '');
    if (key === 'check') args.check = true;
    else args[key] = argv[++i];
  }
  for (const key of ['duration', 'warmup', 'processors', 'window-ms', 'max-batch', 'tokens']) {
    if (args[key] !== undefined) args[key] = Number(args[key]);
  }
  args.trial = args.trial === undefined ? args.duration : Number(args.trial);
  args.clients = String(args.clients).split(',').map(Number);
  args.mode = args.mode.split(',');
  return args;
}

// The splits a point tries: one session, and as many as there are callers up to the
// processors, or the largest power of two of them whose sessions fit in memory.
function splitsOf(mode, clients, processors, fitting) {
  const threads = [...new Set([1, 2, 4, processors])].filter((t) => t <= processors);
  let many = Math.min(clients, processors);
  if (!fitting(many)) {
    many = 2 ** Math.floor(Math.log2(many));
    while (many > 1 && !fitting(many)) many /= 2;
  }
  const sessions = mode === 'batched' ? [1] : [...new Set([1, many])];
  const out = [];
  for (const s of sessions) {
    for (const t of threads) if (s * t <= processors) out.push({ sessions: s, threads: t });
  }
  return out;
}

const key = ({ sessions, threads }) => `${sessions}x${threads}`;

function line(tag, fields) {
  const text = ([k, v]) => `${k}=${k === 'rps' ? v.toFixed(2) : v}`;
  return `${tag} ${Object.entries(fields).map(text).join(' ')}`;
}

async function check(args) {
  const checkFile = path.join(args.onnx, 'check.json');
  const { tolerance, models } = JSON.parse(fs.readFileSync(checkFile, 'utf8'));
  let failed = false;
  for (const [name, c] of Object.entries(models)) {
    const session = await ort.InferenceSession.create(path.join(args.onnx, `${name}.onnx`),
      sessionOptions(1));
    const dims = [c.input_ids.length, c.input_ids[0].length];
    const result = await session.run({
      input_ids: int64Tensor(c.input_ids.flat(), dims),
      attention_mask: int64Tensor(c.attention_mask.flat(), dims),
    });
    const expected = c.expected.flat();
    const got = result[c.output].data;
    let worst = got.length === expected.length ? 0 : Infinity;
    expected.forEach((e, i) => { worst = Math.max(worst, Math.abs(e - got[i])); });
    const ok = worst <= tolerance;
    failed ||= !ok;
    console.log(`${name}: onnxruntime against torch on a batch of [${dims}]: max |difference| ` +
      `${worst.toExponential(2)}${ok ? '' : ' (too large)'}`);
  }
  process.exit(failed ? 1 : 0);
}

// Whether `sessions` sessions of each model fit: a session of onnxruntime holds about 1.7
// times its file (the weights and their prepacked copies; 6.7 GB for four of each model of
// `all` at the real shapes), and the pools may take three quarters of the available memory.
function fits(models, sessions) {
  const bytes = models.reduce((sum, m) => sum + fs.statSync(m.file).size, 0);
  const available = Number((fs.readFileSync('/proc/meminfo', 'utf8')
    .match(/^MemAvailable:\s+(\d+) kB/m) || [0, Infinity])[1]) * 1024;
  return 1.75 * bytes * sessions <= 0.75 * available;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.check) return check(args);
  const names = CASES[args.case];
  if (!names) throw new Error(`--case: one of ${Object.keys(CASES).join(', ')}`);
  let text = null;
  if (args.prompt) text = fs.readFileSync(args.prompt, 'utf8').trimEnd().replace('{n}', '1000001');
  const models = names.map((name) => {
    const folder = path.join(args.models || '', MODELS[name].folder);
    const config = JSON.parse(fs.readFileSync(path.join(folder, 'config.json'), 'utf8'));
    const ids = text !== null ? tokenize(folder, text)
      : Array.from({ length: args.tokens }, () => Math.floor(Math.random() * config.vocab_size));
    return {
      name, ids, file: path.join(args.onnx, `${name}.onnx`), output: MODELS[name].output,
      pad: config.pad_token_id ?? 0,
    };
  });
  const request = models.map((m) => m.ids);
  const tokens = models.map((m) => m.ids.length).join('+');
  const workerModels = models.map(({ file, output, pad }) => ({ file, output, pad }));
  const loadAll = (sessions, threads) =>
    Promise.all(workerModels.map((m) => Pool.create(m, sessions, threads)));

  for (const mode of args.mode) {
    if (mode !== 'per-request' && mode !== 'batched') throw new Error(`--mode ${mode}`);
    const queueOptions = mode === 'batched'
      ? { maxBatch: args['max-batch'], windowMs: args['window-ms'] } : { maxBatch: 1, windowMs: 0 };
    // Every split each number of clients tries, grouped by split so each pool loads once.
    const trials = new Map();
    for (const clients of args.clients) {
      const fitting = (sessions) => fits(workerModels, sessions);
      for (const split of splitsOf(mode, clients, args.processors, fitting)) {
        if (!trials.has(key(split))) trials.set(key(split), { split, clients: [] });
        trials.get(key(split)).clients.push(clients);
      }
    }
    const best = new Map();  // clients -> { split, result }
    const measure = async (split, clientsList, seconds, tag) => {
      const pools = await loadAll(split.sessions, split.threads);
      const results = [];
      for (const clients of clientsList) {
        const queues = pools.map((pool) => new Queue(pool, queueOptions));
        const result = await closedLoop(queues, request, clients, args.warmup, seconds);
        console.log(line(tag, { case: args.case, tokens, clients, mode, ...split, ...result }));
        results.push({ clients, result });
      }
      await Promise.all(pools.map((pool) => pool.close()));
      return results;
    };
    for (const { split, clients } of trials.values()) {
      for (const { clients: c, result } of await measure(split, clients, args.trial, 'TRIAL')) {
        if (!best.has(c) || result.rps > best.get(c).result.rps) best.set(c, { split, result });
      }
    }
    // The best split of each point, measured again for the full duration when the trials were
    // shorter.
    if (args.trial !== args.duration) {
      const again = new Map();
      for (const [c, { split }] of best) {
        if (!again.has(key(split))) again.set(key(split), { split, clients: [] });
        again.get(key(split)).clients.push(c);
      }
      for (const { split, clients } of again.values()) {
        const results = await measure(split, clients, args.duration, 'FINAL');
        for (const { clients: c, result } of results) {
          best.set(c, { split, result });
        }
      }
    }
    for (const clients of args.clients) {
      if (!best.has(clients)) continue;
      const { split, result } = best.get(clients);
      const fields = { case: args.case, tokens, clients, mode, ...split, ...result };
      console.log(line('REFERENCE', fields));
    }
  }
}

if (isMainThread) {
  main().catch((e) => { console.error(e); process.exit(1); });
} else {
  workerMain().catch((e) => { console.error(e); process.exit(1); });
}
