// Generated pipelines of one session's calls: each seed opens a session of the real tovik-server
// (over stdio, or over HTTP with the grant table on and one of two keys) and sends it random groups
// of scope changes (valid, failing in each way, denied by a grant, inside batches, cancelled before,
// while and after they run, shed for want of room), writes and reads, in random framing: on stdio
// one write(), one per line, split mid-line, small pauses; over HTTP every call on a connection of
// its own, its head placed first ("Expect: 100-continue"), the bodies in random order. A group may
// wait behind a call the test holds (`answer`, whose model answers when told), so that everything
// in it has reached the server before any of it runs.
//
// The session lives as sessions do: between groups p2 is dropped (here, with the server running;
// its id then taken by a new p3, or not) and registered anew a group later, or renamed to p4 and back
// a group later (the same project again: a session that chose it works in it again, and it holds what
// it held), and key A's grant is narrowed to p1 and widened again; a stdio server may start on p2 and
// the workspace default move.
// A session that chose a project with use_project keeps it: once that project is dropped or leaves
// its grant, every scoped call is refused until it chooses again; one that never chose reads a
// dropped project as empty and writes nothing there. Scope changes are also sent as notifications
// (never run: what is behind them is held back), and writes (never run, holding nothing back), writes
// flush other axes and ingest into them, another session of the same key works beside the
// pipeline's over HTTP (never held back for it, nor it for a scope change of its own that fails),
// and over stdio a client sends its next call as soon as a long answer's JSON is whole, before its
// line's end (never held back either). A drop of p2 may come while a write of the session in p2 is held at the write pause
// (TOVIK_TEST_WRITE_PAUSE: the session's write, or the first store write of p2's specs table) and a
// new project p3 takes p2's freed id meanwhile: the write must say p2 is no longer registered and
// leave nothing in p3.
//
// A model holds the scope each call was sent for: the client counts on every scope change it sent
// and has not seen answered. A call behind a scope change that failed, was refused or was cancelled
// before it ran, whose bytes reached the server before that answer could have been written, must be
// held back ("not run: …", nothing done); one whose bytes may have come just after (stdio, a later
// write() while the answer was on its way) may be held back or run in the scope the session kept.
// Whatever runs must act in the session's scope and name it; a write acts there or changes nothing
// and says so; calls sent once the answers were read run as usual. After every group a second
// server reads each (project, environment) pair of the store, which must hold what the model says.
//
// A failure prints its seed, the model's complaint and the bytes sent. CI runs seeds 1 to
// CI_PIPELINES; TOVIK_SEEDS=<first>-<last> runs others, TOVIK_SEEDS=<n> replays one, printing each
// group as it goes. The build writes the command with its paths (docs/building.md, "Generated cases"):
//   TOVIK_SEEDS=25-2024 build/tests/e2e/server/order_pipelines
//   node order_pipelines.mjs --server <tovik-server> --ingest <tovik-ingest> --authz <tovik-authz>
//                            --admin <tovik-admin> --node-modules <dir>

import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import {
  isolatedEnv, parseArgs, placedPost, RawStdioServer, scaledMs, seededUniform, startAzurite, startHoldingChatMock,
  startHttpServerProcess, stopHttpServerProcess,
} from "../../support/mcp_testkit.mjs";
import { seedsToRun } from "../../support/seed_range.mjs";

// CI's budget: seeds 1 to CI_PIPELINES, odd seeds over HTTP, even ones over stdio.
const CI_PIPELINES = 24;
const GROUPS_PER_PIPELINE = 7;
// A write() to a pipe of at most this many bytes reaches the reader whole.
const PIPE_BUF = 4096;
// Bytes of one write() on a loopback connection that have reached the server before it answers any.
const PIPELINED_SURELY_ARRIVED = 32 * 1024;
// Bounds on waiting for the server: a hang, never a slow machine.
const ANSWER_WAIT_MS = scaledMs(120_000);
const PROJECTS = ["p1", "p2"];
const ENVIRONMENTS = ["dev", "qa"];
const PAIRS = PROJECTS.flatMap((project) => ENVIRONMENTS.map((environment) => `${project}/${environment}`));
const BASE = "BASE";
// What each key's grant reaches: both may write there.
const GRANTS = { A: ["p1", "p2"], B: ["p1"] };
// The HTTP server reads a changed grant row within this time (TOVIK_AUTHZ_TTL, its least value).
const GRANT_TTL_SECONDS = 5;
const NOT_RUN = /^not run: /;
// What every scoped call of a session whose chosen project is gone answers.
const GONE_TEXT = {
  registered: (project) => new RegExp(`^project '${project}' of this session is no longer registered; nothing was done; choose one with use_project`),
  grant: (project) => new RegExp(`^project '${project}' of this session is no longer in your grant; nothing was done; choose one with use_project`),
};

const args = parseArgs();
for (const path of ["server", "ingest", "authz", "admin"]) args[path] = resolve(args[path]);
const azuriteTable = join(args["node-modules"] ?? "", ".bin", "azurite-table");
if (!existsSync(azuriteTable)) {
  console.log("SKIP: azurite is not installed (run scripts/setup)");
  process.exit(77);
}
const { seeds, replay } = seedsToRun(1, CI_PIPELINES);
// A replayed seed tells each step as it goes.
const say = replay ? (line) => console.log(line) : () => {};

// --- seeded choices ------------------------------------------------------------------------------

function generator(seed) {
  const next = seededUniform(seed);
  const rng = {
    next,
    chance: (p) => next() < p,
    int: (low, high) => low + Math.floor(next() * (high - low + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
    // One of [weight, value] pairs.
    weighted: (pairs) => {
      let left = next() * pairs.reduce((sum, [weight]) => sum + weight, 0);
      for (const [weight, value] of pairs) {
        left -= weight;
        if (left < 0) return value;
      }
      return pairs[pairs.length - 1][1];
    },
    shuffle: (list) => {
      const out = [...list];
      for (let i = out.length - 1; i > 0; i -= 1) {
        const j = Math.floor(next() * (i + 1));
        [out[i], out[j]] = [out[j], out[i]];
      }
      return out;
    },
  };
  return rng;
}

// --- what a pipeline sends -----------------------------------------------------------------------

const toolCall = (id, name, toolArgs) => ({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: toolArgs } });

// A pipeline's plan: its session and its groups, each a list of units in the order sent.
// A unit is { kind: "call", id, tool, args, role: "scope"|"write"|"read"|"plain", expect, target, effect },
// { kind: "batch", calls: [units], refused } or { kind: "cancel", target: id }.
function planPipeline(seed, folders) {
  const rng = generator(seed);
  // Pipelining and cancellations inside batches are drawn apart, so that the other draws of a seed
  // stay what they were.
  const extra = generator(seed + 1_000_003);
  // The session's life beside its calls (drops, grant changes, notification-form calls, other
  // sessions, clients that act before the line end) is drawn apart too.
  const life = generator(seed + 2_000_029);
  // Writes held at the test's write pause while their project is dropped are drawn apart as well.
  const hold = generator(seed + 3_000_017);
  const transport = seed % 2 === 1 ? "http" : "stdio";
  const version = rng.pick(["2025-03-26", "2025-03-26", "2025-06-18", "2025-11-25"]);
  const key = transport === "http" ? rng.pick(["A", "B"]) : null;
  // A stdio server started on p2 serves it to a session that never chose, through its start-up system.
  const start = transport === "stdio" ? life.pick(["p1", "p2"]) : "p1";
  // Where a held write waits: at the start of the session's write of p2 (the HTTP server's, which
  // serves every seed), or at the first store write of p2's specs table in one environment.
  const seam = transport === "stdio" && hold.chance(0.5) ? { table: hold.pick(ENVIRONMENTS) } : { session: true };
  // What the grant reaches among the projects registered, for the group being drawn.
  let reach = key ? GRANTS[key] : PROJECTS;
  // Between groups: p2 dropped (its id taken by a new p3, or not) for one group, then registered
  // anew; key A's grant narrowed to p1 for one group, then widened again.
  let dropped = false;
  let renamed = false;
  let narrowed = false;
  const eventBefore = (index) => {
    if (dropped) { dropped = false; return { kind: "restore" }; }
    if (renamed) { renamed = false; return { kind: "rename back" }; }
    if (narrowed) { narrowed = false; return { kind: "widen" }; }
    if (index === 0) return null;
    if (life.chance(0.18)) {
      dropped = true;
      const drop = { kind: "drop", project: "p2", thief: life.chance(0.5) };
      // A write of the session held while the drop runs and a new project takes the freed id.
      if (key !== "B" && hold.chance(0.5)) drop.held = { write: hold.pick(["ingest", "flush"]), doc: `H${seed}-${index}` };
      return drop;
    }
    if (key === "A" && life.chance(0.12)) { narrowed = true; return { kind: "narrow" }; }
    // p2 renamed away for a group and back: the same project under its name again, what it held with it.
    if (life.chance(0.1)) { renamed = true; return { kind: "rename", project: "p2", to: "p4" }; }
    return null;
  };
  const reachNow = () => (key ? GRANTS[key] : PROJECTS).filter((project) => !((dropped || renamed || narrowed) && project === "p2"));
  let nextId = 1;
  let nextDoc = 1;
  const docId = () => `D${seed}-${nextDoc++}`;

  // A scope change and what the client counts on it doing.
  const scopeChange = () => {
    const id = nextId++;
    // A valid scope change sent as a notification (no id): never run, so what is behind it is held back.
    if (life.chance(0.1)) {
      const made = life.chance(0.5) ? { tool: "use_project", args: { project: life.pick(reach) }, expect: "fail" }
        : { tool: "use_environment", args: { environment: life.pick(ENVIRONMENTS) }, expect: "fail" };
      return { kind: "call", id, role: "scope", notify: true, ...made, target: made.tool === "use_project" ? { project: made.args.project } : { environment: made.args.environment } };
    }
    // The workspace default, which a session that never chose follows; only stdio's owner may set it.
    if (transport === "stdio" && life.chance(0.15)) {
      const project = life.pick(PROJECTS);
      return { kind: "call", id, role: "scope", tool: "default_project", args: { project }, expect: "ok", target: {}, defaults: project };
    }
    const kinds = [
      [3, () => {
        const project = rng.pick(reach);
        return { tool: "use_project", args: { project }, expect: "ok", target: { project } };
      }],
      [3, () => ({ tool: "use_environment", args: { environment: rng.pick(ENVIRONMENTS) }, expect: "ok" })],
      [2, () => ({ tool: "use_project", args: { project: "p9" }, expect: "fail" })],
      [1, () => ({ tool: "use_project", args: { project: 7 }, expect: "fail", target: {} })],
      [2, () => ({ tool: "use_environment", args: { environment: "Qa" }, expect: "fail" })],
      [2, () => rng.pick([
        { tool: "set_runtime_config", args: { key: "TOVIK_NOPE", value: "1" }, expect: "fail" },
        { tool: "set_runtime_config", args: { key: "TOVIK_PROJECT", value: "p2" }, expect: "fail" },
        { tool: "set_runtime_config", args: { key: "TOVIK_TOP_K", value: "many" }, expect: "fail" },
        // Over HTTP it needs a server administrator, which no project grant makes.
        { tool: "set_runtime_config", args: { key: "TOVIK_TOP_K", value: "3" }, expect: transport === "http" ? "fail" : "ok" },
      ])],
      [1, () => ({ tool: "default_project", args: { project: "Bad_Slug" }, expect: "fail" })],
    ];
    if (key === "B") kinds.push([2, () => ({ tool: "use_project", args: { project: "p2" }, expect: "fail" })]);
    const made = rng.weighted(kinds)();
    const target = made.target ?? (made.tool === "use_project" ? { project: made.args.project }
      : made.tool === "use_environment" ? { environment: made.args.environment } : {});
    return { kind: "call", id, role: "scope", ...made, target };
  };
  const write = () => {
    const id = nextId++;
    const choice = rng.weighted([[3, "flush"], [5, "ingest"], [transport === "stdio" ? 1 : 0, "path"]]);
    if (choice === "flush") {
      // Other axes than the one the store check reads: they act in the session's scope as well.
      const axis = life.chance(0.3) ? life.pick(["devops", "code"]) : "specs";
      return { kind: "call", id, role: "write", tool: "flush_axis", args: { axis }, effect: { flush: axis === "specs" } };
    }
    if (choice === "path") {
      const doc = docId();
      const folder = join(folders.roots, doc);
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, `${doc}.md`), `---\nid: ${doc}\ntitle: Arrives by path\nlifecycle: proposed\n---\n# ${doc} Arrives by path\n\nRead from a folder.\n`);
      return { kind: "call", id, role: "write", tool: "ingest_path", args: { path: folder, axis: "specs" }, effect: { add: doc } };
    }
    const doc = docId();
    // A write sent as a notification (no id): never run and never answered; it holds nothing back.
    if (life.chance(0.06)) {
      return { kind: "call", id, role: "write", notify: true, tool: "ingest_document", args: { text: `# ${doc}\n\nSent as a notification.\n`, doc_id: doc, axis: "specs" }, effect: { never: doc } };
    }
    // A long one takes the server a while to read: what comes before it may be answered meanwhile.
    const bulky = rng.chance(0.4);
    const text = bulky ? `# ${doc}\n\n${"A long note of words. ".repeat(rng.int(3000, 9000))}\n` : `# ${doc}\n\nA note of seed ${seed}.\n`;
    // Into another axis now and then: it acts in the session's scope as well (the store check reads specs).
    const axis = hold.chance(0.2) ? hold.pick(["bugs", "devops", "code"]) : "specs";
    return { kind: "call", id, role: "write", tool: "ingest_document", args: { text, doc_id: doc, axis }, effect: axis === "specs" ? { add: doc } : {}, bulky };
  };
  const read = () => {
    const id = nextId++;
    return { kind: "call", id, role: "read", ...rng.pick([
      { tool: "query_specs", args: { question: "a note", k: 3 } },
      { tool: "tovik_info", args: {} },
      { tool: "get_spec", args: { spec_id: BASE } },
    ]) };
  };
  const plain = () => ({ kind: "call", id: nextId++, role: "plain", method: rng.pick(["ping", "tools/list"]) });

  const group = () => {
    const shed = transport === "http" && rng.chance(0.08);
    if (shed) return shedGroup();
    const gated = rng.chance(0.4);
    const units = [];
    const count = rng.int(2, 5);
    for (let i = 0; i < count; i += 1) {
      const first = i === 0;
      const kind = rng.weighted([[first ? 7 : 3, "scope"], [first ? 1 : 4, "write"], [first ? 0 : 1.5, "read"], [2, "batch"]]);
      if (kind === "scope") units.push(scopeChange());
      else if (kind === "write") units.push(write());
      else if (kind === "read") units.push(read());
      else {
        const calls = [];
        const length = rng.int(1, 4);
        for (let j = 0; j < length; j += 1) {
          calls.push(rng.weighted([[j === 0 ? 5 : 2, scopeChange], [3, write], [1, read], [1, plain]])());
        }
        // A session of another revision refuses the batch whole.
        units.push({ kind: "batch", calls, refused: version !== "2025-03-26" });
      }
    }
    // A write right behind the last unit, most often: what a scope change must hold back.
    if (rng.chance(0.6)) units.push(write());
    // Cancellations of scope changes and writes sent earlier in the group.
    const cancellable = units.flatMap((unit, index) => (unit.kind === "call" ? [[unit, index]]
      : unit.kind === "batch" && !unit.refused ? unit.calls.map((call) => [call, index]) : []))
      .filter(([unit]) => unit.role === "scope" || unit.role === "write");
    if (cancellable.length && rng.chance(0.3)) {
      const [target, index] = rng.pick(cancellable);
      const at = rng.int(index + 1, units.length);
      units.splice(at, 0, { kind: "cancel", target: target.id });
      if (rng.chance(0.7)) units.splice(at + 1, 0, write());
      // Sent in one batch behind a write: the write was sent for the scope the cancellation gives up on.
      if (version === "2025-03-26" && extra.chance(0.4)) {
        const flush = { kind: "call", id: nextId++, role: "write", tool: "flush_axis", args: { axis: "specs" }, effect: { flush: true } };
        units.splice(at, 1, { kind: "batch", calls: [flush, units[at]], refused: false });
      }
    }
    const framing = transport === "stdio" ? rng.weighted([[4, "one"], [2, "lines"], [3, "split"], [2, "paused"]])
      : extra.chance(0.35) ? "pipelined" : "placed";
    // Over stdio, after the group: a failing scope change with a long answer, and a call sent as
    // soon as that answer's JSON is whole, before its line's end.
    const eager = transport === "stdio" && life.chance(0.3);
    return { gated, units, framing, rng, eager };
  };
  // One caller's calls fill its share of the waiting room behind a held call, so that a scope change
  // sent then is turned away (503) and the write placed behind it is held back.
  const shedGroup = () => {
    const settle = { kind: "call", id: nextId++, role: "scope", tool: "use_environment", args: { environment: "dev" }, expect: "ok", target: { environment: "dev" } };
    const fillers = Array.from({ length: 15 }, () => ({ kind: "call", id: nextId++, role: "read", tool: "tovik_info", args: {} }));
    return { gated: true, shed: true, units: [settle, ...fillers, scopeChange(), write()], framing: "placed", rng };
  };

  const groups = Array.from({ length: GROUPS_PER_PIPELINE }, (_, index) => {
    const before = eventBefore(index);
    reach = reachNow();
    const drawn = { ...group(), before };
    // Right after a drop, the session reads first: a dropped project must read as empty (never as
    // the project that took its id), or refuse the session that chose it.
    if (before?.kind === "drop" && !drawn.shed) {
      drawn.units.unshift({ kind: "call", id: nextId++, role: "read", tool: "get_spec", args: { spec_id: BASE } });
    }
    return drawn;
  });
  // Over HTTP another session of the same key works beside the pipeline's: holds are its session's.
  return { seed, transport, version, key, groups, start, seam, beside: transport === "http" };
}

// --- the session's two transports ----------------------------------------------------------------

// Long notes shown by their length: the seed makes them again.
function abbreviate(text) {
  return text.replace(/(?:A long note of words\. ){4,}/g, (words) => `<${words.length} bytes: "A long note of words. "…>`);
}

// Over HTTP: one session of one key, every request on a connection of its own.
class HttpPeer {
  constructor(port, token) {
    this.port = port;
    this.headers = { authorization: `Bearer ${token}`, accept: "application/json" };
    this.sent = [];
  }

  async open(version) {
    const opened = await this.post({ jsonrpc: "2.0", id: "init", method: "initialize",
      params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "order-pipelines", version: "1" } } });
    if (opened.status !== 200) throw new Error(`initialize: ${opened.status} ${opened.body}`);
    this.headers["mcp-session-id"] = opened.headers["mcp-session-id"];
    await this.post({ jsonrpc: "2.0", method: "notifications/initialized" });
  }

  // Places a request (its head answered "100 Continue"); resolves to { send }.
  place(message) {
    const body = JSON.stringify(message);
    this.sent.push(body);
    return withBound(placedPost(this.port, this.headers, body), "100 Continue");
  }

  async post(message) {
    const placed = await this.place(message);
    return withBound(placed.send(), `answer to ${message.method} ${message.id ?? ""}`);
  }

  close() {
    return new Promise((done) => {
      const request = http.request({ host: "127.0.0.1", port: this.port, method: "DELETE", path: "/mcp", agent: false, headers: this.headers },
        (response) => { response.resume(); response.on("end", done); });
      request.on("error", done);
      request.end();
    });
  }
}

function withBound(promise, what) {
  let timer;
  const bound = new Promise((_, failed) => { timer = setTimeout(() => failed(new Error(`no ${what} after ${ANSWER_WAIT_MS / 1000} s`)), ANSWER_WAIT_MS); });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// --- sending a group -----------------------------------------------------------------------------

const gateCall = (id) => toolCall(id, "answer", { question: "What does the base bug say?", axis: "bugs" });

function wireOf(unit) {
  if (unit.kind === "cancel") return { jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: unit.target, reason: "moved on" } };
  if (unit.kind === "batch") return unit.calls.map(wireOf);
  if (unit.role === "plain") return { jsonrpc: "2.0", id: unit.id, method: unit.method };
  if (unit.notify) return { jsonrpc: "2.0", method: "tools/call", params: { name: unit.tool, arguments: unit.args } };
  return toolCall(unit.id, unit.tool, unit.args);
}

// Sends a group over stdio and collects its answers. Returns, per unit, where its bytes went: the
// write() holding its first and its last byte and its first byte's offset in that write.
async function sendStdio(peer, group, chat, gateId) {
  const lines = group.units.map((unit) => `${JSON.stringify(wireOf(unit))}\n`);
  const text = lines.join("");
  const starts = [];
  let offset = 0;
  for (const line of lines) {
    starts.push(offset);
    offset += Buffer.byteLength(line);
  }
  const rng = group.rng;
  // The cut points between write() calls, as byte offsets of `text`.
  let cuts = [];
  if (group.framing === "lines" || group.framing === "paused") cuts = starts.slice(1);
  if (group.framing === "split" || group.framing === "paused") {
    const extra = rng.int(1, 4);
    for (let i = 0; i < extra; i += 1) cuts.push(rng.int(1, Math.max(1, offset - 1)));
  }
  cuts = [...new Set(cuts)].filter((cut) => cut > 0 && cut < offset).sort((a, b) => a - b);
  const bounds = [0, ...cuts, offset];
  const chunks = bounds.slice(1).map((end, i) => ({ from: bounds[i], to: end }));
  const whereIs = (byte) => {
    const index = chunks.findIndex((chunk) => byte >= chunk.from && byte < chunk.to);
    return { chunk: index, offset: byte - chunks[index].from };
  };
  const placing = group.units.map((_, i) => {
    const first = whereIs(starts[i]);
    const last = whereIs(starts[i] + Buffer.byteLength(lines[i]) - 1);
    return { firstChunk: first.chunk, firstOffset: first.offset, lastChunk: last.chunk };
  });

  const buffer = Buffer.from(text);
  if (group.gated) {
    const arrived = chat.holdNext();
    await peer.write(`${JSON.stringify(gateCall(gateId))}\n`);
    await withBound(arrived, "call of the held answer at its model");
  }
  for (const chunk of chunks) {
    if (group.framing === "paused" || (group.framing === "split" && rng.chance(0.5))) await sleep(rng.int(0, 5));
    await peer.write(buffer.subarray(chunk.from, chunk.to));
  }
  if (group.gated) {
    // The server reads its input in order and answers a ping as it reads it: everything before has
    // been read, the cancellations acted on.
    await peer.request({ jsonrpc: "2.0", id: `ping-${gateId}`, method: "ping" });
    chat.release();
    await peer.until(() => peer.reply(gateId) !== undefined, "answer of the held call");
  }
  return placing;
}

// Waits for the answers of a group sent over stdio: every request not cancelled, then a write that
// waits for everything before it, so that a cancelled request that still ran has been answered.
async function collectStdio(peer, group, sentinelId) {
  const cancelled = new Set(group.units.flatMap((unit) => (unit.kind === "batch" ? unit.calls : [unit]))
    .filter((unit) => unit.kind === "cancel").map((unit) => unit.target));
  const requests = group.units.flatMap((unit) => (unit.kind === "call" ? [unit] : unit.kind === "batch" && !unit.refused ? unit.calls : []))
    .filter((unit) => unit.kind === "call" && !unit.notify);
  const refusedBatches = group.units.filter((unit) => unit.kind === "batch" && unit.refused).length;
  const nullReplies = () => peer.replies.filter((reply) => !Array.isArray(reply) && reply.id === null).length;
  const nullBefore = peer.nullSeen ?? 0;
  await peer.until(() => requests.every((unit) => cancelled.has(unit.id) || peer.reply(unit.id) !== undefined)
    && nullReplies() >= nullBefore + refusedBatches, "answers of the group");
  await peer.request(toolCall(sentinelId, "flush_axis", { axis: "no-such-axis" }));
  const refusals = peer.replies.filter((reply) => !Array.isArray(reply) && reply.id === null).slice(nullBefore);
  peer.nullSeen = nullReplies();
  const observed = new Map();
  for (const unit of requests) observed.set(unit.id, peer.reply(unit.id));
  let refusal = 0;
  for (const unit of group.units) {
    if (unit.kind === "batch" && unit.refused) observed.set(unit, refusals[refusal++]);
  }
  return observed;
}

// Holds the group behind a call whose model answers when told; resolves, once the call waits at its
// model, to { gate }, the call's answer (wrapped: an async function's promise would wait for it).
async function gateHttp(peer, chat, gateId) {
  const arrived = chat.holdNext();
  const gate = peer.post(gateCall(gateId));
  await withBound(Promise.race([arrived, gate.then((answer) => { throw new Error(`the held answer ended first: ${answer.body}`); })]),
    "call of the held answer at its model");
  return { gate };
}

// Every request of the group on one connection, all in one write(), before any answer is read
// (pipelining): the server reads each once it has written the answer before, though its bytes had
// arrived long before. Answers are read in order; a unit left unanswered when the server closed
// the connection has status 0.
async function sendPipelined(peer, group, chat, gateId) {
  const { gate } = group.gated ? await gateHttp(peer, chat, gateId) : { gate: null };
  const bodies = group.units.map((unit) => JSON.stringify(wireOf(unit)));
  const headers = Object.entries({ ...peer.headers, "content-type": "application/json" }).map(([name, value]) => `${name}: ${value}\r\n`).join("");
  const requests = bodies.map((body, i) => `POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:${peer.port}\r\n${headers}`
    + `content-length: ${Buffer.byteLength(body)}\r\n${i === bodies.length - 1 ? "connection: close\r\n" : ""}\r\n${body}`);
  peer.sent.push(requests.join(""));
  group.firstBytes = [];
  let offset = 0;
  for (const request of requests) {
    group.firstBytes.push(offset);
    offset += Buffer.byteLength(request);
  }
  const settled = [];
  const answered = new Promise((done, failed) => {
    const socket = net.connect({ host: "127.0.0.1", port: peer.port });
    let pending = Buffer.alloc(0);
    socket.on("connect", () => {
      socket.write(requests.join(""));
      // Not once all is flushed: the server reads what comes after the first request only once it answered it.
      if (gate) setImmediate(() => chat.release());
    });
    socket.on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        const end = pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        const head = pending.subarray(0, end).toString("latin1");
        const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
        if (pending.length < end + 4 + length) return;
        const status = Number(head.split(" ")[1]);
        const body = pending.subarray(end + 4, end + 4 + length).toString("utf8");
        pending = pending.subarray(end + 4 + length);
        // An interim "100 Continue" answers nothing.
        if (status !== 100) settled.push({ status, body });
      }
    });
    socket.on("error", failed);
    socket.on("close", () => done());
  });
  await withBound(answered, "pipelined answers");
  if (gate) await gate;
  while (settled.length < group.units.length) settled.push({ status: 0, body: "" });
  return observedOf(group, settled);
}

async function sendHttp(peer, group, chat, gateId) {
  if (group.framing === "pipelined") return sendPipelined(peer, group, chat, gateId);
  const rng = group.rng;
  const { gate } = group.gated ? await gateHttp(peer, chat, gateId) : { gate: null };
  const placed = [];
  for (const unit of group.units) placed.push(await peer.place(wireOf(unit)));
  const answers = new Array(group.units.length);
  const sendBody = (i) => { answers[i] = withBound(placed[i].send(), `answer to unit ${i}`); };
  if (group.shed) {
    // The calls that fill the share first, the scope change once they are in (most likely), then
    // room again, then the write behind it.
    const last = group.units.length - 1;
    for (let i = 0; i < last - 1; i += 1) sendBody(i);
    await sleep(20);
    sendBody(last - 1);
    await sleep(20);
    chat.release();
    await gate;
    await Promise.all(answers.slice(0, last));
    sendBody(last);
  } else {
    for (const i of rng.shuffle(group.units.map((_, index) => index))) {
      if (rng.chance(0.3)) await sleep(rng.int(0, 3));
      sendBody(i);
    }
    if (gate) {
      // Cancellations are in effect once their requests are answered.
      await Promise.all(group.units.map((unit, i) => (unit.kind === "cancel" ? answers[i] : null)));
      chat.release();
      await gate;
    }
  }
  return observedOf(group, await Promise.all(answers));
}

// What each unit of a group sent over HTTP was answered, from each unit's { status, body }.
function observedOf(group, settled) {
  const observed = new Map();
  group.units.forEach((unit, i) => {
    const { status, body } = settled[i];
    const parsed = body ? JSON.parse(body) : null;
    if (unit.kind === "batch") {
      const unread = status === 0 ? { httpStatus: 0 } : undefined;
      if (unit.refused) observed.set(unit, unread ?? parsed);
      for (const call of unit.calls) observed.set(call.id, unread ?? (Array.isArray(parsed) ? parsed.find((one) => one.id === call.id) : undefined));
      observed.set(`status:${i}`, status);
    } else if (unit.kind === "call") {
      observed.set(unit.id, status === 200 ? parsed : { httpStatus: status, body: parsed });
    }
    // A refusal (400 and up) ends the connection: what was pipelined behind it is never read.
    if (status >= 400) group.closedAt ??= i;
  });
  return observed;
}

// --- the model -----------------------------------------------------------------------------------

// What an answer says: { held, text } for a call held back, { dropped } for none, { shed } for a 503,
// { failed, text } for an error, { ok, value } for a result.
function outcomeOf(reply) {
  if (reply === undefined) return { dropped: true };
  if (reply.httpStatus === 0) return { unread: true };
  if (reply.httpStatus === 202) return { dropped: true };
  if (reply.httpStatus === 503) return { shed: true, text: JSON.stringify(reply.body) };
  if (reply.httpStatus !== undefined) return { failed: true, text: `HTTP ${reply.httpStatus} ${JSON.stringify(reply.body)}` };
  if (reply.error) {
    const text = String(reply.error.message ?? "");
    return NOT_RUN.test(text) ? { held: true, text, code: reply.error.code } : { failed: true, text };
  }
  const result = reply.result ?? {};
  const text = (result.content ?? []).map((part) => part.text ?? "").join("");
  if (result.isError) {
    if (NOT_RUN.test(text)) return { held: true, text };
    return { failed: true, text: result.structuredContent?.error ?? text };
  }
  let value = result.structuredContent;
  if (value === undefined) {
    try { value = JSON.parse(text); } catch { value = result; }
  }
  return { ok: true, value };
}

// The scope an answer names: { project, environment }, either left out where it names none.
function namedScope(tool, value) {
  switch (tool) {
    case "use_project": return { project: value.active_project };
    case "use_environment": return { environment: value.active_environment };
    case "flush_axis": case "query_specs": case "tovik_info": case "get_spec": return { project: value.project, environment: value.environment };
    case "ingest_document": case "ingest_path": return { project: value.active_project };
    default: return {};
  }
}

const pairOf = (scope) => `${scope.project}/${scope.environment}`;
const describe = (unit) => (unit.kind === "call" ? `#${unit.id}${unit.notify ? " (as a notification)" : ""} ${unit.tool ?? unit.method} ${abbreviate(JSON.stringify(unit.args ?? {}))}`
  : unit.kind === "cancel" ? `cancel #${unit.target}` : `batch [${unit.calls.map(describe).join(", ")}]${unit.refused ? " (refused whole)" : ""}`);

// Checks one group's answers against the model and moves the model on. `strictly(i, j, { atOnce })`:
// the bytes of unit j reached the server before an answer to unit i could have been written (given
// `atOnce`, an answer written as soon as unit i is read, not in its turn). Returns the complaints.
function judge(model, group, observed, strictly) {
  const complaints = [];
  const complain = (unit, what, label) => complaints.push(`${label ? `[${label}] ` : ""}${describe(unit)}: ${what}`);
  // Holds: a scope change that did not run as sent holds back what was placed behind it.
  const holds = [];
  const cancelAt = new Map();
  group.units.forEach((unit, i) => {
    if (unit.kind === "cancel" && !cancelAt.has(unit.target)) cancelAt.set(unit.target, i);
    // A cancellation inside a batch counts from after the batch when a call of it came before.
    if (unit.kind === "batch" && !unit.refused) {
      unit.calls.forEach((call, k) => {
        if (call.kind === "cancel" && !cancelAt.has(call.target)) cancelAt.set(call.target, unit.calls.slice(0, k).some((one) => one.kind === "call") ? i + 1 : i);
      });
    }
  });
  const believed = { ...model.scope };
  let uncertain = false;
  // The workspace default moves only a session that never chose its project.
  const changes = (call) => (call.defaults !== undefined && !model.chose ? { project: call.defaults } : call.target);
  const counted = (call) => Object.assign(believed, changes(call));

  // A hold reaches the units placed after it, before its end when it has one.
  const covers = (hold, j) => hold.from < j && (hold.until === undefined || j < hold.until);
  const judgeCall = (call, i, inBatch) => {
    const outcome = outcomeOf(observed.get(call.id));
    const sentFor = { ...believed };
    const outside = holds.filter((hold) => covers(hold, i));
    const applying = outside.concat(inBatch.hold ? [inBatch.hold] : []);
    const strictHold = applying.find((hold) => hold.strict(i));
    const cancelled = cancelAt.has(call.id);
    const holdFrom = (label, text, strict, until) => {
      const hold = { from: i, label, text, strict, until };
      holds.push(hold);
      if (inBatch.calls) inBatch.hold = { ...hold, strict: () => true };
    };
    // A notification is never answered; one left unread behind a refusal that ended its
    // connection was never run either.
    const unanswered = outcome.dropped || (outcome.unread && group.closedAt < i);
    if (call.notify && call.role === "write") {
      // Never run and never answered; nothing was sent behind it for a scope of its own.
      if (!unanswered) complain(call, `answered: ${JSON.stringify(observed.get(call.id))}`, "notification answered");
      model.universe.add(call.effect.never);
      return;
    }
    if (call.notify) {
      // Never run and never answered: what was sent behind it expects its scope. It is turned away
      // as it is read, even while a held call keeps the rest waiting.
      if (!unanswered) complain(call, `answered: ${JSON.stringify(observed.get(call.id))}`, "notification answered");
      holdFrom("scope change sent as a notification", "not run", (j) => strictly(i, j, { atOnce: true }));
      counted(call);
      return;
    }
    if (outcome.unread) {
      // Never read, so never run: allowed behind a refusal that ended the connection.
      if (!(group.closedAt < i)) complain(call, "never answered, its connection closed", "lost");
      if (call.role === "scope") counted(call);
      return;
    }
    if (outcome.dropped) {
      if (!cancelled) complain(call, "never answered", "lost");
      if (call.role === "scope") {
        holdFrom("cancelled scope change", "cancelled", () => true, cancelAt.get(call.id));
        counted(call);
      }
      return;
    }
    if (outcome.shed) {
      if (call.role === "scope") holdFrom("shed scope change", outcome.text, () => true);
      if (call.role === "scope") counted(call);
      return;
    }
    if (outcome.held) {
      if (!applying.length) complain(call, `held back with nothing before it that failed: ${outcome.text}`, "held for nothing");
      if (call.role === "plain" && outcome.code === -32600) complain(call, `held back, but answered as an Invalid Request: ${outcome.text}`, "held as invalid");
      if (call.role === "scope") {
        // Answered no sooner than what held it back: what reached the server before that did before this too.
        holdFrom(`held ${applying[0]?.label ?? "scope change"}`, outcome.text,
          (j) => strictly(i, j) || outside.some((hold) => covers(hold, j) && hold.strict(j)));
        counted(call);
      }
      return;
    }
    if (strictHold) {
      complain(call, `ran (${outcome.ok ? JSON.stringify(namedScope(call.tool, outcome.value)) : outcome.text}) though it reached the server before ` +
        `the answer of ${strictHold.label} #${strictHold.id ?? group.units[strictHold.from]?.id ?? "?"}, which it was sent behind`, strictHold.label);
    }
    if (call.role === "plain") return;
    // A session whose chosen project was dropped or left its grant does nothing until it chooses
    // again; use_project is how it does.
    if (model.gone && call.tool !== "use_project") {
      // A scope change whose own argument is refused may say so first.
      const ownRefusal = call.role === "scope" && call.expect === "fail" && outcome.failed;
      if (!ownRefusal && !(outcome.failed && GONE_TEXT[model.gone.why](model.gone.project).test(outcome.text))) {
        complain(call, `${outcome.ok ? `ran (${JSON.stringify(namedScope(call.tool, outcome.value))})` : `failed otherwise: ${outcome.text}`}, ` +
          `though project ${model.gone.project}, which the session chose, is ${model.gone.why === "grant" ? "out of its grant" : "dropped"}`, "choice gone");
      }
      if (call.role === "scope") {
        holdFrom("failed scope change", outcome.text, (j) => strictly(i, j));
        holds[holds.length - 1].id = call.id;
        counted(call);
      }
      return;
    }
    if (call.role === "scope") {
      if (outcome.failed) {
        if (call.expect === "ok") complain(call, `failed: ${outcome.text}`, "valid scope change failed");
        holdFrom("failed scope change", outcome.text, (j) => strictly(i, j));
        holds[holds.length - 1].id = call.id;
      } else {
        if (call.expect === "fail") complain(call, `succeeded: ${JSON.stringify(outcome.value)}`, "failing scope change ran");
        const named = namedScope(call.tool, outcome.value);
        for (const [field, value] of Object.entries(named)) {
          if (value !== call.target[field]) complain(call, `names ${field} ${value}, sent for ${call.target[field]}`, "wrong scope");
        }
        Object.assign(model.scope, changes(call));
        if (call.tool === "use_project") {
          model.chose = true;
          model.gone = null;
        }
      }
      counted(call);
      return;
    }
    // A project dropped under a session that never chose it: reads answer empty, writes are refused.
    const unregistered = !model.registered.has(model.scope.project);
    if (unregistered && call.tool === "ingest_path" && outcome.ok) {
      // A first ingest registers a project, as tovik-ingest does: a new one, whose pairs the store
      // check then takes as they are. Its document stays watched: it must go when that project does.
      model.registered.add(model.scope.project);
      model.unsure = true;
      model.universe.add(call.effect.add);
      model.staged.set(model.scope.project, new Set([call.effect.add]));
      model.store.get(pairOf(model.scope)).add(call.effect.add);
      return;
    }
    if (unregistered && call.role === "write") {
      if (!(outcome.failed && /is not registered; nothing was (written|done|removed)/.test(outcome.text))) {
        complain(call, `${outcome.ok ? "acted" : `failed otherwise: ${outcome.text}`}, though project ${model.scope.project} is dropped`, "write to a dropped project");
      }
      return;
    }
    if (outcome.failed) {
      complain(call, `failed: ${outcome.text}`, "write or read failed");
      return;
    }
    if (unregistered && call.tool === "get_spec" && outcome.value.match === "exact") {
      complain(call, `found ${outcome.value.matched_id} though project ${model.scope.project} is dropped`, "read of a dropped project");
    }
    const named = namedScope(call.tool, outcome.value);
    for (const [field, value] of Object.entries(named)) {
      if (value !== model.scope[field]) complain(call, `acted in ${field} ${value}, the session's was ${model.scope[field]}`, "wrong scope");
    }
    if (!uncertain && !applying.length && pairOf(model.scope) !== pairOf(sentFor)) {
      complain(call, `ran in ${pairOf(model.scope)}, sent for ${pairOf(sentFor)}`, "sent for another scope");
    }
    if (call.role === "write") {
      const pair = pairOf(model.scope);
      if (call.effect.flush) model.store.set(pair, new Set());
      if (call.effect.add) {
        if (call.tool === "ingest_path" && outcome.value.ok !== true) complain(call, `ingest failed: ${outcome.value.log_tail}`, "write failed");
        model.store.get(pair).add(call.effect.add);
        model.universe.add(call.effect.add);
      }
      if (call.tool === "ingest_path") {
        // A folder is staged for its project, whatever the environment, and an ingest reads all the
        // project's staged folders: the pair gets back what another ingest_path gave the project.
        const staged = model.staged.get(model.scope.project) ?? new Set();
        staged.add(call.effect.add);
        model.staged.set(model.scope.project, staged);
        for (const doc of staged) model.store.get(pair).add(doc);
      }
    }
  };

  // The client no longer knows whether what it cancelled ran.
  const cancelling = (unit) => {
    if (group.units.some((other) => other.kind === "call" && other.id === unit.target && other.role === "scope")
      || group.units.some((other) => other.kind === "batch" && other.calls.some((call) => call.id === unit.target && call.role === "scope"))) {
      uncertain = true;
    }
  };
  group.units.forEach((unit, i) => {
    if (unit.kind === "cancel") return cancelling(unit);
    if (unit.kind === "call") return judgeCall(unit, i, {});
    if (unit.refused && observed.get(unit)?.httpStatus === 0) {
      if (!(group.closedAt < i)) complain(unit, "never answered, its connection closed", "lost");
      for (const call of unit.calls) if (call.role === "scope") counted(call);
      return;
    }
    if (unit.refused) {
      const refusal = observed.get(unit);
      const text = String(refusal?.error?.message ?? "");
      if (!/batches are not supported/.test(text)) complain(unit, `not refused whole: ${JSON.stringify(refusal)}`, "batch");
      for (const call of unit.calls) {
        if (observed.get(call.id) !== undefined) complain(call, "answered inside a batch refused whole", "batch");
      }
      if (unit.calls.some((call) => call.role === "scope")) {
        // Refused as soon as it is read, even while a held call keeps the rest waiting.
        holds.push({ from: i, label: "batch refused whole", text, strict: (j) => strictly(i, j, { atOnce: true }) });
        for (const call of unit.calls) if (call.role === "scope") counted(call);
      }
      return;
    }
    const inBatch = { calls: unit.calls };
    for (const call of unit.calls) {
      if (call.kind === "cancel") cancelling(call);
      else judgeCall(call, i, inBatch);
    }
  });
  return complaints;
}

// --- the store, read by a server of its own ------------------------------------------------------

class Checker {
  constructor(peer) {
    this.peer = peer;
    this.next = 1;
  }

  async call(name, toolArgs) {
    const reply = await this.peer.request(toolCall(`c${this.next++}`, name, toolArgs));
    const outcome = outcomeOf(reply);
    if (!outcome.ok) throw new Error(`checker: ${name} ${JSON.stringify(toolArgs)}: ${JSON.stringify(reply)}`);
    return outcome.value;
  }

  async into(pair) {
    const [project, environment] = pair.split("/");
    await this.call("use_project", { project });
    await this.call("use_environment", { environment });
  }

  // Every pair (of `projects`) emptied, then given the base document.
  async reset(projects = PROJECTS) {
    for (const pair of PAIRS.filter((one) => projects.includes(one.split("/")[0]))) {
      await this.into(pair);
      await this.call("flush_axis", { axis: "specs" });
      await this.call("ingest_document", { text: `# ${BASE}\n\nThe base note.\n`, doc_id: BASE, axis: "specs" });
    }
  }

  // Which of `ids` each pair of a registered project holds.
  async read(ids, registered) {
    const held = new Map();
    for (const pair of PAIRS.filter((one) => registered.has(one.split("/")[0]))) held.set(pair, await this.readPair(pair, ids));
    return held;
  }

  // Which of `ids` the pair holds.
  async readPair(pair, ids) {
    await this.into(pair);
    const found = new Set();
    const asked = [...ids].map((id) => ({ id, request: toolCall(`c${this.next++}`, "get_spec", { spec_id: id }) }));
    await this.peer.write(asked.map(({ request }) => `${JSON.stringify(request)}\n`).join(""));
    await this.peer.until(() => asked.every(({ request }) => this.peer.reply(request.id) !== undefined), "the checker's answers");
    for (const { id, request } of asked) {
      const outcome = outcomeOf(this.peer.reply(request.id));
      if (!outcome.ok) throw new Error(`checker: get_spec ${id}: ${outcome.text}`);
      if (outcome.value.match === "exact" && outcome.value.matched_id === id) found.add(id);
    }
    this.peer.replies = [];
    return found;
  }
}

// --- the session's life between groups ----------------------------------------------------------

// Applies what the plan puts between two groups (the registry, key A's grant) and moves the model:
// a session whose chosen project goes does nothing until it chooses again.
async function applyEvent(event, model, world) {
  const { args, env } = world;
  const gone = (project, why) => {
    if (model.chose && model.scope.project === project && !model.gone) model.gone = { project, why };
  };
  if (event.kind === "drop") {
    await runAsync(args.admin, ["drop-project", event.project], env);
    model.registered.delete(event.project);
    model.dropped = true;
    // Nothing of a dropped project comes back, what was staged for it included.
    model.staged.delete(event.project);
    gone(event.project, "registered");
    // A new project takes the dropped one's id; its record has the base document's id.
    if (event.thief) await runAsync(args.ingest, ["specs", "--path", world.thief, "--project", "p3", "--env", event.thiefEnvironment ?? "dev"], env);
    model.thief = event.thief;
  } else if (event.kind === "restore") {
    if (model.thief) await runAsync(args.admin, ["drop-project", "p3"], env);
    model.thief = false;
    await restoreProject("p2", world);
    model.dropped = false;
    model.registered.add("p2");
    for (const environment of ENVIRONMENTS) model.store.set(`p2/${environment}`, new Set([BASE]));
  } else if (event.kind === "rename") {
    await runAsync(args.admin, ["rename-project", event.project, event.to], env);
    model.registered.delete(event.project);
    // What it held and staged goes with it, under the other name, and comes back with it. The name
    // holds nothing meanwhile: a project a first ingest registers under it is another, and what it
    // is given must not count as the renamed one's.
    model.renamed = { from: event.project, to: event.to, staged: model.staged.get(event.project),
      store: new Map(ENVIRONMENTS.map((environment) => [environment, model.store.get(`${event.project}/${environment}`)])) };
    for (const environment of ENVIRONMENTS) model.store.set(`${event.project}/${environment}`, new Set());
    model.staged.delete(event.project);
    // A choice gone before (its project dropped, the name registered anew since) stays gone when
    // the name comes back; one the rename took away comes back with it.
    const goneBefore = model.gone;
    gone(event.project, "registered");
    if (!goneBefore && model.gone?.project === event.project) model.gone.renamed = true;
  } else if (event.kind === "rename back") {
    await renameBack(model, world);
  } else if (event.kind === "narrow") {
    await grantKeyA(["p1"], world);
    model.narrowed = true;
    gone("p2", "grant");
  } else if (event.kind === "widen") {
    await grantKeyA(GRANTS.A, world);
    model.narrowed = false;
    if (model.gone?.why === "grant") model.gone = null;
  }
}

// A project's id as this home's registry lists it ("001").
async function projectIdOf(project, world) {
  const shown = await runAsync(world.args.admin, ["show-collection-names", project], world.env, { output: true });
  const id = /\(id=(\d+)\)/.exec(shown)?.[1];
  if (!id) throw new Error(`tovik-admin show-collection-names ${project}: no id in ${JSON.stringify(shown)}`);
  return id;
}

// Whether a write of the session can be held in p2 now: its key's grant reaches p2, and a pause at
// p2's table still names p2's id (a first ingest_path of a dropped p2 registers it under another).
async function canHold(plan, model, world) {
  if (plan.key === "B" || model.narrowed) return false;
  if (!plan.seam.table) return true;
  return plan.pauseAt.startsWith(`${await projectIdOf("p2", world)}_`);
}

// One call of the session, answered as the group's calls are (an HTTP answer, or the stdio reply).
async function ask(peer, message) {
  if (peer instanceof HttpPeer) {
    const answered = await peer.post(message);
    return answered.status === 200 ? JSON.parse(answered.body) : { httpStatus: answered.status, body: answered.body };
  }
  return peer.request(message);
}

// What a write held while its project was dropped may answer: its project is no longer registered,
// nothing was done (never a table's error, never done in the project that took the id).
const HELD_REFUSAL = /^project 'p2' of this session is no longer registered; nothing was (written|done|removed); choose one with use_project/;

// A drop of p2 while a write of the session in p2 waits at the write pause, and a new project p3
// registered meanwhile in the write's environment, which takes p2's freed id: the write is refused
// as one of a project no longer registered, and nothing of it lands in p3 (nor anywhere). The session
// first chooses p2 (and the pause's environment) where it is not in it. Returns the complaints.
async function heldDrop(event, plan, model, world, peer, index) {
  const complaints = [];
  const { write, doc } = event.held;
  // Into p2, and the environment the pause is at.
  const moves = [];
  if (model.scope.project !== "p2" || model.gone) moves.push(["use_project", { project: "p2" }, "active_project", "p2"]);
  if (plan.seam.table && model.scope.environment !== plan.seam.table) {
    moves.push(["use_environment", { environment: plan.seam.table }, "active_environment", plan.seam.table]);
  }
  for (const [tool, toolArgs, field, value] of moves) {
    const outcome = outcomeOf(await ask(peer, toolCall(`held-${tool}-${index}`, tool, toolArgs)));
    if (!outcome.ok || outcome.value[field] !== value) {
      complaints.push(`[held write] ${tool} ${JSON.stringify(toolArgs)} before the held write: ${JSON.stringify(outcome)}`);
      await applyEvent(event, model, world);
      return complaints;
    }
    if (tool === "use_project") Object.assign(model, { chose: true, gone: null });
    Object.assign(model.scope, toolArgs.project ? { project: value } : { environment: value });
  }
  const environment = model.scope.environment;
  world.heldWrites = (world.heldWrites ?? 0) + 1;
  const message = write === "ingest"
    ? toolCall(`held-${index}`, "ingest_document", { text: `# ${doc}\n\nHeld while its project is dropped.\n`, doc_id: doc, axis: "specs" })
    : toolCall(`held-${index}`, "flush_axis", { axis: "specs" });
  const described = `held #${message.id} ${message.params.name} in p2/${environment}`;
  const reached = join(world.pause, "reached");
  rmSync(reached, { force: true });
  rmSync(join(world.pause, "go"), { force: true });
  let answer;
  const answering = ask(peer, message).then((reply) => { answer = reply; });
  let released = false;
  const release = () => {
    if (!released) writeFileSync(join(world.pause, "go"), "");
    released = true;
  };
  try {
    const until = Date.now() + ANSWER_WAIT_MS;
    while (!existsSync(reached) && answer === undefined && Date.now() < until) await sleep(10);
    if (!existsSync(reached)) {
      complaints.push(`[held write] ${described}: ${answer === undefined ? "never reached the write pause" : `answered before it reached the write pause: ${JSON.stringify(answer)}`}`);
    }
    // The drop and the new project that takes the id, while the write waits; p3 in the write's pair.
    await applyEvent({ ...event, thief: true, thiefEnvironment: environment }, model, world);
  } finally {
    release();
  }
  await withBound(answering, `answer to ${described}`);
  model.universe.add(doc);
  const outcome = outcomeOf(answer);
  // A refusal's text may be its JSON ({"error": …}).
  const said = (() => {
    try { return String(JSON.parse(outcome.text).error ?? outcome.text); } catch { return String(outcome.text); }
  })();
  if (!(outcome.failed && HELD_REFUSAL.test(said))) {
    complaints.push(`[held write] ${described}: ${outcome.ok ? `done (${JSON.stringify(outcome.value)})` : JSON.stringify(outcome)}, ` +
      "though p2 was dropped under it and p3 took its id: it must say p2 is no longer registered");
  }
  // Nothing of the write in the project that took the id: its record stays, and the held document is not there.
  const p3 = await world.checker.readPair(`p3/${environment}`, [BASE, doc]);
  if (!p3.has(BASE)) complaints.push(`[held write landed] ${described}: p3/${environment}, which took p2's id, lost its record ${BASE}`);
  if (p3.has(doc)) complaints.push(`[held write landed] ${described}: p3/${environment}, which took p2's id, holds ${doc}`);
  return complaints;
}

// The renamed project takes its name back: the same project, so a session that chose it (by that
// name) works in it again, and it holds what it held. A project registered under the name meanwhile
// (a first ingest_path) makes way first.
async function renameBack(model, world) {
  const { from, to, staged, store } = model.renamed;
  if (model.registered.has(from)) await runAsync(world.args.admin, ["drop-project", from], world.env);
  await runAsync(world.args.admin, ["rename-project", to, from], world.env);
  model.renamed = null;
  model.registered.add(from);
  if (staged) model.staged.set(from, staged); else model.staged.delete(from);
  for (const [environment, held] of store) model.store.set(`${from}/${environment}`, held);
  if (model.gone?.project === from && model.gone.renamed) model.gone = null;
}

// Key A's grant row names `projects` from now on, once the server has read it.
async function grantKeyA(projects, world) {
  run(world.args.authz, ["register-key", "--key", "-", "--projects", projects.join(","), "--scope", "admin"], world.env, world.keys.A);
  await sleep(GRANT_TTL_SECONDS * 1000 + 300);
}

// Registers `project` anew, as the world's set-up did, and gives its pairs the base document.
async function restoreProject(project, world) {
  for (const environment of ENVIRONMENTS) {
    await runAsync(world.args.ingest, ["bugs", "--path", world.bugs, "--project", project, "--env", environment], world.env);
  }
  await world.checker.reset([project]);
}

// Puts the registry and the grants back as the set-up left them, whatever a pipeline changed.
async function restoreWorld(model, world) {
  if (model.thief) await runAsync(world.args.admin, ["drop-project", "p3"], world.env);
  if (model.renamed) await renameBack(model, world);
  // A first ingest_path may have registered p2 anew meanwhile: the ingest adds to it then.
  if (model.dropped) await restoreProject("p2", world);
  if (model.narrowed) await grantKeyA(GRANTS.A, world);
}

// Another session of the pipeline's key, working while the group's calls are on their way: it is
// never held back for the pipeline's session, and its writes land in its own pair (p1/dev).
class Beside {
  constructor(peer, seed) {
    this.peer = peer;
    this.seed = seed;
    this.next = 1;
  }

  async open(version, key) {
    await this.peer.open(version);
    if (key === "A") {
      const chosen = outcomeOf(JSON.parse((await this.peer.post(toolCall("choose", "use_project", { project: "p1" }))).body));
      if (!chosen.ok) throw new Error(`beside: use_project p1: ${chosen.text}`);
    }
  }

  // A write and a read, every other time behind a scope change of its own that fails (which holds
  // back this session's calls sent behind it, never the pipeline's); resolves to the complaints.
  async work() {
    const complaints = [];
    this.rounds = (this.rounds ?? 0) + 1;
    if (this.rounds % 2 === 0) {
      const failing = toolCall(`b${this.next++}`, "use_environment", { environment: "Qa" });
      const answered = await this.peer.post(failing);
      const outcome = answered.status === 200 ? outcomeOf(JSON.parse(answered.body)) : { failed: true, text: `HTTP ${answered.status}` };
      if (!outcome.failed || outcome.held) complaints.push(`[beside's failing scope change] beside #${failing.id} use_environment Qa: ${JSON.stringify(outcome)}`);
    }
    const doc = `S${this.seed}-${this.next}`;
    const write = toolCall(`b${this.next++}`, "ingest_document", { text: `# ${doc}\n\nBeside the pipeline.\n`, doc_id: doc, axis: "specs" });
    const read = toolCall(`b${this.next++}`, "get_spec", { spec_id: BASE });
    const answers = await Promise.all([write, read].map(async (message) => {
      const answered = await this.peer.post(message);
      return { message, outcome: answered.status === 200 ? outcomeOf(JSON.parse(answered.body)) : { failed: true, text: `HTTP ${answered.status}` } };
    }));
    for (const { message, outcome } of answers) {
      const what = `beside #${message.id} ${message.params.name}`;
      const named = outcome.ok ? namedScope(message.params.name, outcome.value) : {};
      if (outcome.held) complaints.push(`[held for another session] ${what}: ${outcome.text}`);
      else if (!outcome.ok) complaints.push(`[beside failed] ${what}: ${outcome.text}`);
      else if (named.project !== "p1" || (named.environment !== undefined && named.environment !== "dev")) {
        complaints.push(`[beside in another scope] ${what}: ${JSON.stringify(named)}`);
      }
    }
    // Its document is left out of the store check: the pipeline's session may flush p1/dev before
    // or after it.
    return complaints;
  }
}

// Over stdio: a scope change that fails with a long answer, and a call sent the moment that
// answer's JSON is whole, before its line's end: the client has read the answer, so the call runs.
async function eagerStdio(peer, index) {
  const id = `eager-${index}`;
  const follow = toolCall(`eager-follow-${index}`, "tovik_info", {});
  let seen = "";
  let early = false;
  const sent = new Promise((done, failed) => {
    const onData = (chunk) => {
      seen += chunk;
      const start = seen.lastIndexOf("\n") + 1;
      const open = seen.slice(start);
      const whole = (line) => {
        try { return JSON.parse(line).id === id; } catch { return false; }
      };
      // Most often the JSON is whole a read before its line's end; else the line itself tells.
      early = open.endsWith("}") && open.includes(`"${id}"`) && whole(open);
      if (!early && !seen.slice(0, start).split("\n").some((line) => line.includes(`"${id}"`) && whole(line))) return;
      peer.child.stdout.off("data", onData);
      peer.write(`${JSON.stringify(follow)}\n`).then(done, failed);
    };
    peer.child.stdout.on("data", onData);
  });
  await peer.write(`${JSON.stringify(toolCall(id, "use_project", { project: `p${"x".repeat(200_000)}` }))}\n`);
  await withBound(sent, "the long answer");
  await peer.until(() => peer.reply(follow.id) !== undefined, "answer of the call sent before the line end");
  const outcome = outcomeOf(peer.reply(follow.id));
  return outcome.held ? [`[held though sent after the answer${early ? ", before its line's end" : ""}] #${follow.id} tovik_info: ${outcome.text}`] : [];
}

// --- one pipeline --------------------------------------------------------------------------------

async function runPipeline(plan, world) {
  const { chat, checker } = world;
  const resetStart = Date.now();
  await checker.reset();
  say(`  seed ${plan.seed}: store reset ${Date.now() - resetStart} ms`);
  const model = {
    scope: { project: plan.start, environment: "dev" },
    store: new Map(PAIRS.map((pair) => [pair, new Set([BASE])])),
    universe: new Set([BASE]),
    // Per project, the documents ingest_path staged for it.
    staged: new Map(),
    // Whether the session chose its project with use_project (key A does at once), and, once that
    // project was dropped or left the grant, which and how.
    chose: plan.key === "A",
    gone: null,
    registered: new Set(PROJECTS),
    thief: false,
    dropped: false,
    renamed: null,
    narrowed: false,
  };
  const log = [`seed ${plan.seed}: ${plan.transport}, protocol ${plan.version}${plan.key ? `, key ${plan.key} (grant ${GRANTS[plan.key].join(",")})` : ""}`];
  say(log[0]);
  let peer;
  let beside;
  // Every group that went wrong, each with what went wrong: the model follows what the server did
  // and the store it left, so the groups after it still tell.
  const reports = [];
  const cwd = join(world.work, `cwd-${plan.seed}`);
  mkdirSync(cwd, { recursive: true });
  try {
    if (plan.transport === "stdio") {
      // Only the session's server sees the write pause; it lets every write by until a step holds one.
      const pauseAt = plan.seam.table ? `${await projectIdOf("p2", world)}_${plan.seam.table}_specs_chunks` : "session write of p2";
      plan.pauseAt = pauseAt;
      peer = new RawStdioServer(world.args.server, ["--project", plan.start, "--env", "dev"],
        { env: { ...world.env, TOVIK_TEST_WRITE_PAUSE: `${pauseAt}=${world.pause}` }, cwd });
      world.live.add(peer.child);
      await peer.open(plan.version);
    } else {
      plan.pauseAt = "session write of p2";
      peer = new HttpPeer(world.http.port, world.keys[plan.key]);
      await peer.open(plan.version);
      if (plan.key === "A") {
        const chosen = outcomeOf(JSON.parse((await peer.post(toolCall("choose", "use_project", { project: "p1" }))).body));
        if (!chosen.ok) throw new Error(`use_project p1: ${chosen.text}`);
      }
      if (plan.beside) {
        beside = new Beside(new HttpPeer(world.http.port, world.keys[plan.key]), plan.seed);
        await beside.open(plan.version, plan.key);
      }
    }
    for (const [index, group] of plan.groups.entries()) {
      const gateId = `gate-${index}`;
      const groupStart = Date.now();
      const sentBefore = peer.sent.length;
      const eventComplaints = [];
      if (group.before) {
        const held = group.before.held && await canHold(plan, model, world);
        if (held) eventComplaints.push(...await heldDrop(group.before, plan, model, world, peer, index));
        else await applyEvent(group.before, model, world);
        log.push(`between groups: ${JSON.stringify(group.before)}${group.before.held ? (held ? `, held at "${plan.pauseAt}"` : ", not held") : ""}`);
        say(log[log.length - 1]);
      }
      // The held call reads the session's project: one the session may not use, or that is dropped,
      // answers at once and holds nothing.
      if (model.gone || !model.registered.has(model.scope.project)) group.gated = false;
      log.push(`group ${index + 1}${group.gated ? " (behind a held call)" : ""}, ${group.framing}: ${group.units.map(describe).join("; ")}`);
      say(log[log.length - 1]);
      let observed;
      let strictly;
      const besideComplaints = [];
      if (plan.transport === "stdio") {
        const placing = await sendStdio(peer, group, chat, gateId);
        observed = await collectStdio(peer, group, `sentinel-${index}`);
        strictly = (i, j, { atOnce } = {}) => (group.gated && !atOnce)
          || (placing[i].lastChunk === placing[j].firstChunk && placing[j].firstOffset < PIPE_BUF);
      } else {
        const working = beside && !group.shed ? beside.work() : Promise.resolve([]);
        observed = await sendHttp(peer, group, chat, gateId);
        besideComplaints.push(...await working);
        // Pipelined bytes past what the server's receive buffer surely holds may still have been on
        // their way when an answer was written.
        strictly = group.framing === "pipelined" ? (i, j) => group.firstBytes[j] < PIPELINED_SURELY_ARRIVED : () => true;
      }
      const judged = Date.now();
      const complaints = eventComplaints.concat(judge(model, group, observed, strictly), besideComplaints);
      if (group.eager) complaints.push(...await eagerStdio(peer, index));
      const stored = await checker.read(model.universe, model.registered);
      for (const pair of PAIRS.filter((one) => model.registered.has(one.split("/")[0]))) {
        const want = [...model.universe].filter((id) => model.store.get(pair).has(id)).sort();
        const have = [...stored.get(pair)].sort();
        if (JSON.stringify(want) !== JSON.stringify(have) && !model.unsure) complaints.push(`[store] ${pair} holds ${JSON.stringify(have)}, the model says ${JSON.stringify(want)}`);
        model.store.set(pair, new Set(have));
      }
      model.unsure = false;
      say(`  group ${index + 1}: sent and answered ${judged - groupStart} ms, store read ${Date.now() - judged} ms` +
        (complaints.length ? `; ${complaints.length} complaint(s)` : ""));
      if (complaints.length) {
        const sent = peer.sent.slice(sentBefore).map((bytes) => `    ${abbreviate(JSON.stringify(String(bytes)))}`);
        reports.push([log[0], ...(group.before ? [log[log.length - 2]] : []), log[log.length - 1], "  complaints:", ...complaints.map((c) => `    ${c}`),
          "  answers:", ...[...observed.entries()].map(([k, v]) => `    ${typeof k === "object" ? describe(k) : k}: ${abbreviate(JSON.stringify(v) ?? "none")}`),
          `  bytes sent in group ${index + 1} (one line per ${plan.transport === "stdio" ? "write()" : "request body"}):`, ...sent].join("\n"));
      }
    }
    return reports.length ? { failed: true, report: reports.join("\n") } : { failed: false };
  } catch (error) {
    // What was sent up to the step that broke.
    const serverLog = plan.transport === "http" ? world.http.log.slice(-20) : peer?.stderr ?? [];
    throw new Error(`${error?.stack ?? error}\n${log.join("\n")}\n  the server's last log lines:\n${serverLog.map((line) => `    ${line}`).join("\n")}`);
  } finally {
    if (peer) await peer.close();
    if (beside) await beside.peer.close();
    if (peer?.child) world.live.delete(peer.child);
    rmSync(cwd, { recursive: true, force: true });
    await restoreWorld(model, world);
  }
}

// --- the world: a store, the grant table, an HTTP server and a checker ---------------------------

function run(program, programArgs, env, input) {
  const result = spawnSync(program, programArgs, { env, encoding: "utf8", input, timeout: scaledMs(300_000) });
  if (result.status !== 0) throw new Error(`${program} ${programArgs.join(" ")} exited ${result.status}\n${result.stderr}`);
  return result;
}

// As run(), without holding up this process's event loop; resolves to what it wrote when `output`.
function runAsync(program, programArgs, env, { output = false } = {}) {
  return new Promise((done, failed) => {
    const child = spawn(program, programArgs, { env, stdio: ["ignore", output ? "pipe" : "ignore", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout?.on("data", (chunk) => { stdout += chunk; });
    child.stderr.on("data", (chunk) => { stderr += chunk; });
    child.on("error", failed);
    child.on("close", (code) => (code === 0 ? done(stdout) : failed(new Error(`${program} ${programArgs.join(" ")} exited ${code}\n${stderr}`))));
  });
}

const work = mkdtempSync(join(tmpdir(), "tovik-order-pipelines-"));
let emulator;
let httpServer;
let chat;
let checkerPeer;
let failures = 0;
const started = Date.now();
// Stopped from outside (a time-out, ^C): the processes started here end, and the work folder goes.
const live = new Set();
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    for (const child of [...live, checkerPeer?.child, httpServer?.child, emulator]) child?.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
    process.exit(1);
  });
}
try {
  const account = "tovikorder";
  const accountKey = randomBytes(32).toString("base64");
  const table = await startAzurite(args["node-modules"], "table", { account, key: accountKey, cwd: work });
  emulator = table.child;
  chat = await startHoldingChatMock();
  const roots = join(work, "roots");
  mkdirSync(roots, { recursive: true });
  const connection = `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${accountKey};` +
    `TableEndpoint=http://127.0.0.1:${table.port}/${account};`;
  const env = {
    ...isolatedEnv(work), TOVIK_AUTHZ_CONNECTION_STRING: connection, TOVIK_INGEST_PATH_ROOTS: roots,
    TOVIK_INGEST_DOCUMENT_MAX_CHARS: "0", TOVIK_GRAPH_ENABLED: "false",
    TOVIK_GHMODELS_TOKEN: "order-chat-token", TOVIK_GHMODELS_ENDPOINT: `http://127.0.0.1:${chat.port}/inference/chat/completions`,
  };
  // Every pair registered, with one bug for the held answer to find.
  const bugs = join(work, "bugs");
  mkdirSync(bugs, { recursive: true });
  writeFileSync(join(bugs, "BUG-1.json"), JSON.stringify({ id: "BUG-1", title: "The base bug", symptom: "A base symptom.",
    root_cause: "A base cause.", fix_summary: "A base fix.", pattern_tags: ["base"] }));
  // The projects together, the environments of one in turn: they stage the folder in one place.
  // All settled before a failure is told, so that none writes into the work folder once it is gone.
  const registered = await Promise.allSettled(PROJECTS.map(async (project) => {
    for (const environment of ENVIRONMENTS) {
      await runAsync(args.ingest, ["bugs", "--path", bugs, "--project", project, "--env", environment], env);
    }
  }));
  for (const outcome of registered) if (outcome.status === "rejected") throw outcome.reason;
  const keys = { A: `tv_${randomBytes(24).toString("hex")}`, B: `tv_${randomBytes(24).toString("hex")}` };
  for (const [name, projects] of Object.entries(GRANTS)) {
    run(args.authz, ["register-key", "--key", "-", "--projects", projects.join(","), "--scope", "admin"], env, keys[name]);
  }
  // The sessions' servers' write pause (util/test_pause.h): open ("go") but while a step holds a write.
  const pause = join(work, "write-pause");
  mkdirSync(pause, { recursive: true });
  writeFileSync(join(pause, "go"), "");
  httpServer = await startHttpServerProcess(args.server, ["--project", "p1", "--env", "dev", "--http", "--port", "0"], {
    cwd: work, env: { ...env, TOVIK_API_KEYS: `${keys.A},${keys.B}`, TOVIK_AUTHZ_ENABLED: "1", TOVIK_AUTHZ_TTL: String(GRANT_TTL_SECONDS),
      TOVIK_TEST_WRITE_PAUSE: `session write of p2=${pause}` },
  });
  checkerPeer = new RawStdioServer(args.server, ["--project", "p1", "--env", "dev"], { env: { ...env, TOVIK_QUERY_CACHE_TTL: "0" }, cwd: work });
  await checkerPeer.open("2025-11-25");
  // What takes a dropped project's id: a record with the base document's id.
  const thief = join(work, "thief");
  mkdirSync(thief, { recursive: true });
  writeFileSync(join(thief, `${BASE}.md`), `---\nid: ${BASE}\ntitle: Another project's base\nlifecycle: proposed\n---\n# ${BASE} Another project's base\n\nNot the session's.\n`);
  const world = { args, env, work, chat, keys, bugs, thief, pause, http: httpServer, checker: new Checker(checkerPeer), live };

  const found = [];
  for (const seed of seeds) {
    const plan = planPipeline(seed, { roots });
    let outcome;
    try {
      outcome = await runPipeline(plan, world);
    } catch (error) {
      outcome = { failed: true, report: `seed ${seed} (${plan.transport}): ${error?.stack ?? error}` };
    }
    if (outcome.failed) {
      failures += 1;
      found.push(seed);
      console.log(`FAIL pipeline ${outcome.report}`);
      console.log(`     replay: TOVIK_SEEDS=${seed} build/tests/e2e/server/order_pipelines`);
    }
    chat.release();
  }
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(`${seeds.length - failures} of ${seeds.length} pipelines passed (seeds ${seeds[0]}..${seeds[seeds.length - 1]}) in ${seconds} s` +
    `, ${world.heldWrites ?? 0} write(s) held while their project was dropped` + (found.length ? `; failed: ${found.join(", ")}` : ""));
} catch (error) {
  failures += 1;
  console.log(`FAIL setup\n     ${error?.stack ?? error}`);
} finally {
  chat?.release();
  if (checkerPeer) await checkerPeer.close().catch(() => {});
  if (httpServer) await stopHttpServerProcess(httpServer);
  chat?.server.close();
  emulator?.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
