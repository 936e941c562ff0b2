// Generated cases: the real tovik-server over HTTP, grants on, against a random mix of callers and
// peers per run. The grant table and blob storage are the storage emulator behind relays, and with
// OpenID Connect tokens the identity provider is a loopback issuer behind one too; each relay
// stalls, trickles (its body, or its whole answer one byte at a time), floods, closes or answers 5xx
// while the mix says so (tests/support/peer_relay).
// The callers: well-behaved ones (the official client, a raw client that opens and closes sessions,
// a writer, a key whose row an operator disables or removes with tovik-authz during the mix), and,
// on a worker thread of their own, callers that flood every message kind singly and in batches,
// hold their session's next place with a trickling body and send calls behind it, hold bodies that
// trickle, open sessions and never close them, hold every connection they can from many addresses,
// hold connections before they are known (idle, heads that trickle, padded or over the limit),
// send tool-listing batches and never read the replies (one key or many) or read them a byte at a
// time, switch keys on a connection and call in another key's session, send batches in sessions
// of every revision, or ask for the costliest reads, each from loopback addresses of its own
// (127.x.y.z); a holder whose row goes with the victim's, its calls let in before and kept
// waiting after; a key that opens and deletes sessions as fast as it can, one past its share
// calling in the session about to make way from two connections, clients that give up a large
// reply part way, heads near the limit (many headers, one huge, repeated ones), many keys each
// just under their share of connections; and a tovik-boot against a store that never answers.
// What must hold, whatever the mix, is the model's (callers_and_peers_model.mjs, INVARIANTS): /health
// answers in time; a well-behaved caller, who never has more than one call waiting, is served in
// time, never 503 (once the grants loaded); a write is stored or refused only for a failed backup; a
// disabled or removed row stops counting within the bound of the table answering, for calls let in
// before it too; no key is answered from another's session; a session that ended answers no call
// sent after its end was told; no request is answered 500; memory
// stays within a margin; a start against a silent store ends by its deadline; SIGTERM ends the
// server in time with status 0.
// A failure prints the seed, the mix and the steps that broke, and the command that replays it.
//   node callers_and_peers.mjs --server <tovik-server> --ingest <tovik-ingest> --authz <tovik-authz>
//                              --boot <tovik-boot> --sample <examples/sample-project> --node-modules <dir>
// Mixes are seeds 1..CI_MIXES; TOVIK_SEEDS=<first>-<last> runs others, TOVIK_SEEDS=<n> replays one,
// printing its mix, the server's start, the stop and each break as it goes. The build writes the
// command with its paths as build/tests/e2e/server/callers_and_peers, so 200 mixes beyond CI's are
//   TOVIK_SEEDS=7-206 build/tests/e2e/server/callers_and_peers
// and a replay `TOVIK_SEEDS=1234 build/tests/e2e/server/callers_and_peers`.

import { spawn, spawnSync } from "node:child_process";
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { readFile } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { Worker } from "node:worker_threads";

import {
  isolatedEnv, listenOnLoopback, loadSdk, parseArgs, scaledMs, seededUniform, startAzurite, startHttpServerProcess,
} from "../../support/mcp_testkit.mjs";
import { startPeerRelay } from "../../support/peer_relay.mjs";
import { BOUNDS, INVARIANTS, MixModel, outcome } from "./callers_and_peers_model.mjs";
import { seedsToRun } from "../../support/seed_range.mjs";

// Mixes a CI run takes (seeds 1..CI_MIXES).
const CI_MIXES = 6;
const CHAOS_MS = 12_000;
// The grant table's time to live the server runs with (the least it takes).
const AUTHZ_TTL_S = 5;
// A disabled row stops counting within the time to live and 35 s of its change, or of when the
// table answers new connections again (docs/grants.md: two loads' deadlines and a retry pause).
const REVOCATION_BOUND_MS = (AUTHZ_TTL_S + 35) * 1000;
const PROJECT = "probe";
const AUDIENCE = "api://tovik-mix";
// Read keys (or subjects) the attackers draw from; each attacker takes its own.
const ATTACKER_KEYS = 40;
// Worker threads the attackers run on.
const ATTACKER_THREADS = 4;

const args = parseArgs();
for (const path of ["server", "ingest", "authz", "boot", "sample"]) args[path] = resolve(args[path]);
if (!existsSync(join(args["node-modules"], ".bin", "azurite-table"))) {
  console.log("SKIP: azurite is not installed (run scripts/setup)");
  process.exit(77);
}
const { Client, StreamableHTTPClientTransport } = loadSdk(args["node-modules"]);
const { seeds, replay } = seedsToRun(1, CI_MIXES);
// A replayed mix tells each step as it goes.
const say = replay ? (line) => console.log(`  [${new Date().toISOString().slice(11, 23)}] ${line}`) : () => {};

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const hashOf = (key) => createHash("sha256").update(key).digest("hex");
// What the server holds: its resident memory, and the bytes its connections have yet to send (replies
// a client does not read wait there too, in memory charged to the server).
const residentMb = (pid) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/)[1]) / 1024;
// Read without holding up the probes: the table lists every socket of the machine, and a mix's end
// leaves thousands.
async function queuedMb(port) {
  let bytes = 0;
  for (const line of (await readFile("/proc/net/tcp", "utf8")).split("\n").slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields.length > 4 && parseInt(fields[1].split(":")[1], 16) === port) bytes += parseInt(fields[4].split(":")[0], 16);
  }
  return bytes / (1024 * 1024);
}
const heldMb = async (pid, port) => residentMb(pid) + (await queuedMb(port));

// --- drawing a mix -----------------------------------------------------------------------------------

function generator(seed) {
  const next = seededUniform(seed);
  const between = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  return { chance: (p) => next() < p, between, pick: (list) => list[Math.floor(next() * list.length)] };
}

// The most messages a batch may hold.
const kMaxBatch = 100;
const FAULTS = ["stall", "trickle", "flood", "close", "5xx"];
const FLOOD_KINDS = ["initialize", "ping", "tools/list", "tools/call", "initialized", "cancelled", "response", "unknown",
  "invalid", "delete", "get", "badcredential"];

// A mix: who calls and how the peers behave, all from `seed`. Times are milliseconds from the
// start of the chaos.
function drawMix(seed) {
  const { chance, between, pick } = generator(seed);
  // One or two windows, one after the other, long enough as often as not that a reload of the
  // grants (every time to live) meets one; `kinds` weighs the faults.
  const windows = (p, kinds = FAULTS) => {
    const drawn = [];
    if (!chance(p)) return drawn;
    for (let from = between(0, CHAOS_MS - 4000), left = between(1, 2); left > 0 && from < CHAOS_MS - 1000; left--) {
      const to = Math.min(CHAOS_MS, from + between(2000, 9000));
      drawn.push({ kind: pick(kinds), from, to, rate: between(1, 8), length: chance(0.5) ? 1 << 30 : 0, status: pick([500, 503]) });
      from = to + between(0, 2000);
    }
    return drawn;
  };
  const auth = chance(0.3) ? "oidc" : "api-key";
  const mix = {
    seed,
    auth,
    // Faulty while the server starts: it must serve once the table answers.
    tableAtStart: chance(0.15) ? { kind: pick(["stall", "trickle", "5xx", "close"]), rate: 1, status: 503, to: between(1000, 6000) } : null,
    // A table that answers slowly holds a load far longer than one that fails fast: twice as likely.
    peers: { table: windows(0.7, [...FAULTS, "stall", "trickle"]), blob: windows(0.4), idp: auth === "oidc" ? windows(0.6) : [] },
    revokeAt: chance(0.9) ? between(0, CHAOS_MS - 2000) : null,
    writer: chance(0.4),
    attackers: [],
    stopDuring: chance(0.35) ? pick(["stall", "trickle", "flood"]) : null,
  };
  let key = 0;
  const take = () => key++ % ATTACKER_KEYS;
  const startAt = () => between(0, 3000);
  const version = () => pick(["2025-03-26", "2025-11-25"]);
  // Four keys or more each holding a place with calls behind it fill a room of workers x 4 that
  // gives each caller workers.
  const holders = chance(0.45) ? between(4, 6) : chance(0.3) ? between(1, 3) : 0;
  for (let i = 0; i < holders; i++) {
    mix.attackers.push({ role: "holder", key: take(), calls: between(17, 40), startAt: startAt(), version: version() });
  }
  // Sixteen keys at their share fill the table of sessions.
  const hoarders = chance(0.4) ? between(16, 20) : chance(0.3) ? between(1, 4) : 0;
  for (let i = 0; i < hoarders; i++) {
    mix.attackers.push({ role: "hoarder", key: take(), sessions: between(hoarders >= 16 ? 256 : 50, 300),
      connections: between(2, 6), startAt: startAt(), version: version() });
  }
  // Five keys or more at their share (16 MiB), or four and one that fills what is left, take every
  // byte of the bodies in flight (64 MiB).
  const bodyHolders = chance(0.35) ? between(1, 6) : 0;
  for (let i = 0; i < bodyHolders; i++) {
    mix.attackers.push({ role: "bodies", key: take(), bodies: between(2, 4), length: 4 * 1024 * 1024 - between(1, 4096),
      fill: chance(0.5), startAt: startAt(), version: version() });
  }
  const flooders = between(0, 4);
  for (let i = 0; i < flooders; i++) {
    const kind = pick(FLOOD_KINDS);
    const batchable = !["delete", "get", "invalid", "badcredential"].includes(kind);
    mix.attackers.push({ role: "flood", key: take(), kind, batch: batchable && chance(0.4) ? between(2, 100) : 1,
      connections: between(1, 4), startAt: startAt(), version: batchable ? "2025-03-26" : version() });
  }
  // Drawn after the rest, so that a seed keeps what it drew before these were added: a peer that
  // answers one byte at a time, its head too, in place of some of its trickles; and a holder whose
  // row is disabled with the victim's, its calls let in before and held until after.
  for (const windows of Object.values(mix.peers)) {
    for (const window of windows) if (window.kind === "trickle" && chance(0.5)) window.kind = "drip";
  }
  if (mix.revokeAt !== null && chance(0.35)) {
    mix.attackers.push({ role: "revokedHolder", key: take(), calls: between(4, 12), startAt: startAt(), version: version() });
  }
  // Drawn after those: whether the rows go disabled or removed; a key that holds every connection it
  // can from many addresses, each announcing a body it never sends; a key that sends tool-listing
  // batches on many connections and never reads a reply; a flood of full tool-listing batches.
  mix.revokeBy = chance(0.5) ? "remove" : "disable";
  if (chance(0.45)) {
    mix.attackers.push({ role: "connectionHolder", key: take(), addresses: between(33, 40), perAddress: 32,
      pause: between(200, 1000), startAt: startAt() });
  }
  if (chance(0.45)) {
    const connections = between(128, 256);
    mix.attackers.push({ role: "unreadReplies", key: take(), connections, addresses: Math.ceil(connections / 30),
      batch: kMaxBatch, startAt: startAt() });
  }
  if (chance(0.3)) {
    mix.attackers.push({ role: "flood", key: take(), kind: "tools/list", batch: kMaxBatch, connections: between(20, 60),
      addresses: 3, startAt: startAt(), version: "2025-03-26" });
  }
  // Drawn after those: connections held before their caller is known, from many addresses (idle,
  // heads that trickle, a head trickled after an answer, padded heads that trickle, heads over the
  // limit); a key that reads its replies a byte at a time; a key that switches keys on its
  // connection and calls in its session with another's; batches in sessions of every revision under
  // every revision's header; the costliest reads, on many connections.
  if (chance(0.4)) {
    mix.attackers.push({ role: "slowHeads", key: take(), stage: pick(["idle", "head", "between", "padded", "oversized"]),
      addresses: between(33, 40), perAddress: 32, every: between(1000, 3000), pause: between(100, 1000), startAt: startAt() });
  }
  if (chance(0.35)) {
    mix.attackers.push({ role: "slowReader", key: take(), connections: between(8, 40), addresses: 2,
      batch: chance(0.5) ? kMaxBatch : 1, every: between(5, 200), stream: chance(0.5), startAt: startAt() });
  }
  if (chance(0.5)) mix.attackers.push({ role: "keySwitcher", key: take(), other: take(), startAt: startAt(), version: version() });
  if (chance(0.35)) {
    mix.attackers.push({ role: "versionBatches", key: take(), connections: between(2, 8), batch: between(2, kMaxBatch),
      startAt: startAt() });
  }
  // Many keys whose replies, each small enough for the system to take whole, are never read.
  if (chance(0.35)) {
    mix.attackers.push({ role: "unreadMany", keys: Array.from({ length: between(8, 34) }, take), perKey: 32, addresses: 40,
      batch: between(4, 16), startAt: startAt() });
  }
  if (chance(0.35)) {
    mix.attackers.push({ role: "flood", key: take(), kind: "heavy", batch: 1, connections: between(4, 16), startAt: startAt(),
      version: version() });
  }
  // Drawn after those: a start beside the mix against a store that takes its calls and never
  // answers, or sends its answers' heads a byte a second, with a few seconds for its storage calls.
  if (chance(0.3)) {
    mix.attackers.push({ role: "silentStoreStart", key: take(), seconds: between(2, 6), startAt: startAt(),
      heads: pick(["none", "drip"]) });
  }
  // Drawn after those: a key that opens and ends sessions as fast as it can, a call in each sent
  // beside its end; a key past its share of sessions calling, from two connections at once, in the
  // session about to make way; clients that give up a large reply part way; heads near the limit,
  // of many headers, one huge one, or repeated ones; many keys each one connection under their share,
  // more than the server takes together.
  if (chance(0.35)) mix.attackers.push({ role: "churner", key: take(), connections: between(2, 8), startAt: startAt(), version: version() });
  if (chance(0.3)) mix.attackers.push({ role: "shareChurner", key: take(), startAt: startAt(), version: version() });
  if (chance(0.35)) {
    mix.attackers.push({ role: "dropMidReply", key: take(), connections: between(4, 32), addresses: 2,
      batch: chance(0.5) ? kMaxBatch : between(2, 20), readBytes: between(0, 65_536), reset: chance(0.5), stream: chance(0.5),
      startAt: startAt() });
  }
  if (chance(0.35)) {
    mix.attackers.push({ role: "bigHeads", key: take(), shape: pick(["many", "huge", "repeated"]), connections: between(2, 16),
      startAt: startAt(), version: version() });
  }
  if (chance(0.3)) {
    const holders = between(8, 34);
    mix.attackers.push({ role: "nearShare", keys: Array.from({ length: holders }, take), perKey: 31,
      addresses: Math.ceil((holders * 31) / 30), pause: between(100, 1000), startAt: startAt() });
  }
  return mix;
}

// The fault a peer's schedule names at `at` (ms from the chaos start), or null.
const faultIn = (windows, at) => windows.find((window) => at >= window.from && at < window.to) ?? null;

// --- the world the mixes run in: keys, grants, store, peers ----------------------------------------

const work = mkdtempSync(join(tmpdir(), "tovik-callers-and-peers-"));
const env = isolatedEnv(work);
const account = "tovikmix";
const accountKey = randomBytes(32).toString("base64");
const connection = (service, port) => `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${accountKey};` +
  `${service}Endpoint=http://127.0.0.1:${port}/${account};`;
const newKey = () => `tv_${randomBytes(24).toString("hex")}`;
const keys = {
  readers: [newKey(), newKey()],
  victim: newKey(),
  writer: newKey(),
  attackers: Array.from({ length: ATTACKER_KEYS }, newKey),
};
const subjects = {
  readers: ["reader-0", "reader-1"],
  victim: "victim",
  writer: "writer",
  attackers: Array.from({ length: ATTACKER_KEYS }, (_, i) => `attacker-${i}`),
};

function run(program, programArgs, runEnv, input) {
  const result = spawnSync(program, programArgs, { cwd: work, env: runEnv, encoding: "utf8", input, timeout: scaledMs(300_000) });
  if (result.status !== 0) throw new Error(`${program} ${programArgs.join(" ")} exited ${result.status}\n${result.stderr}`);
  return result;
}

const b64url = (value) => Buffer.from(typeof value === "string" ? value : JSON.stringify(value)).toString("base64url");

// An OpenID Connect issuer whose documents name `base()` (the relay in front of it) and whose
// tokens are signed with a key made for this run.
async function startIssuer(base) {
  const { publicKey, privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const jwk = { ...publicKey.export({ format: "jwk" }), kid: "mix-rsa", use: "sig", alg: "RS256" };
  const server = http.createServer((request, response) => {
    const documents = {
      "/.well-known/openid-configuration": { issuer: base(), jwks_uri: `${base()}/jwks` },
      "/jwks": { keys: [jwk] },
    };
    const document = documents[request.url];
    response.writeHead(document ? 200 : 404, { "content-type": "application/json" });
    response.end(JSON.stringify(document ?? {}));
  });
  const port = await listenOnLoopback(server);
  const token = (sub, kid = "mix-rsa") => {
    const now = Math.floor(Date.now() / 1000);
    const input = `${b64url({ alg: "RS256", kid, typ: "JWT" })}.${b64url({ iss: base(), aud: AUDIENCE, sub, iat: now, exp: now + 7200 })}`;
    return `${input}.${sign("sha256", Buffer.from(input), privateKey).toString("base64url")}`;
  };
  return { server, port, token };
}

// The peers' relays read the running mix's schedule.
const schedule = { t0: Number.POSITIVE_INFINITY, peers: { table: [], blob: [], idp: [] }, forced: {} };
const faultNow = (peer) => () => {
  if (schedule.forced[peer]) return schedule.forced[peer];
  return faultIn(schedule.peers[peer], Date.now() - schedule.t0);
};

// --- the callers a mix runs ------------------------------------------------------------------------

// One raw exchange with /mcp from `from`; resolves to { status, headers, body, ms }, status 0 when it
// broke or took longer than `bound`.
function post(port, token, { session, body, method = "POST", from = "127.0.0.1", bound = BOUNDS.exchange }) {
  const started = Date.now();
  return new Promise((resolveReply) => {
    const request = http.request({ host: "127.0.0.1", port, method, path: "/mcp", localAddress: from, agent: false,
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json", accept: "application/json",
        ...(session ? { "mcp-session-id": session } : {}) } }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolveReply({ status: response.statusCode, headers: response.headers,
        body: Buffer.concat(chunks).toString("utf8"), ms: Date.now() - started }));
    });
    request.setTimeout(bound, () => {
      request.destroy();
      resolveReply({ status: 0, headers: {}, body: `no answer within ${bound / 1000} s`, ms: Date.now() - started });
    });
    request.on("error", (error) => resolveReply({ status: 0, headers: {}, body: String(error), ms: Date.now() - started }));
    request.end(body ?? "");
  });
}

const initializeBody = JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize",
  params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "mix-caller", version: "0" } } });
const callBody = (id, name, args) => JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
// A well-behaved raw caller: one call at a time; a new session now and then (the old one deleted),
// or, `keep`ing its session, only when it has lost it; `act(session, id)` makes its call. Each
// answer goes to `judge(caller, what, reply)`, one of the model's.
async function rawCaller({ port, token, name, until, act, judge, every = [100, 300], keep = false }) {
  let session = null;
  let calls = 0;
  while (Date.now() < until()) {
    if (!session || (!keep && calls % 5 === 4)) {
      if (session) await post(port, token, { method: "DELETE", session });
      const opened = await post(port, token, { body: initializeBody });
      judge(name, "initialize", opened);
      session = opened.status === 200 ? opened.headers["mcp-session-id"] : null;
      if (session) await post(port, token, { session, body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) });
    }
    if (session) {
      const reply = await act(session, ++calls);
      judge(name, "call", reply);
      if (reply.status === 404) session = null;
    }
    await sleep(every[0] + Math.random() * (every[1] - every[0]));
  }
}

// The official client as a well-behaved caller: it keeps its session and alternates listings and queries.
async function sdkCaller({ port, token, until, model }) {
  const note = (what) => model.sdk(what, 0, what);
  let client;
  const bounded = async (what, promise) => {
    const started = Date.now();
    const answer = await Promise.race([promise, sleep(BOUNDS.exchange).then(() => { throw new Error(`no answer within ${BOUNDS.exchange / 1000} s`); })]);
    model.sdk(what, Date.now() - started);
    return answer;
  };
  try {
    client = new Client({ name: "mix-sdk", version: "1.0.0" });
    await bounded("connect", client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`),
      { requestInit: { headers: { authorization: `Bearer ${token}` } } })));
    for (let i = 0; Date.now() < until(); i++) {
      try {
        if (i % 4 === 3) {
          const listed = await bounded("tools/list", client.listTools());
          if (listed.tools.length < 30) note(`tools/list listed ${listed.tools.length} tools`);
        } else {
          const result = await bounded("query_specs", client.callTool({ name: "query_specs", arguments: { question: "discount code", k: 3 } }));
          if (result.isError || !(result.structuredContent?.hits?.length > 0)) note(`query_specs: ${JSON.stringify(result).slice(0, 240)}`);
        }
      } catch (error) {
        note(String(error).slice(0, 240));
      }
      await sleep(100 + Math.random() * 200);
    }
  } catch (error) {
    note(`connect: ${String(error).slice(0, 240)}`);
  } finally {
    await client?.close().catch(() => {});
  }
}

// --- one mix -----------------------------------------------------------------------------------------

function serverEnv(mix, relays) {
  const common = {
    ...env,
    TOVIK_AUTHZ_ENABLED: "1",
    TOVIK_AUTHZ_TTL: String(AUTHZ_TTL_S),
    TOVIK_AUTHZ_CONNECTION_STRING: connection("Table", relays.table.port),
    TOVIK_SNAPSHOT_ENABLED: "1",
    TOVIK_SNAPSHOT_CONNECTION_STRING: connection("Blob", relays.blob.port),
    TOVIK_SNAPSHOT_CONTAINER: "mix-snapshots",
  };
  if (mix.auth === "oidc") {
    return { ...common, TOVIK_AUTH_MODE: "oidc", TOVIK_OIDC_ISSUER: `http://127.0.0.1:${relays.idp.port}`, TOVIK_OIDC_AUDIENCE: AUDIENCE };
  }
  return { ...common, TOVIK_API_KEYS: [...keys.readers, keys.victim, ...keys.attackers].join(","), TOVIK_ADMIN_API_KEYS: keys.writer };
}

// The grant row of a key (or subject), through the real command, which runs beside the mix's
// callers and probes rather than stopping them: "enable", "disable", "remove", or "restore" (a row
// removed is registered again, one disabled enabled).
function setRow(mix, who, change, index) {
  const [key, subject] = index === undefined ? [keys[who], subjects[who]] : [keys[who][index], subjects[who][index]];
  const row = mix.auth === "oidc" ? ["user", subject] : ["apikey", hashOf(key)];
  const argv = {
    enable: ["enable", ...row],
    disable: ["disable", ...row],
    remove: ["remove", ...row],
    restore: mix.auth === "oidc" ? ["set-user", subject, "--projects", PROJECT, "--scope", "read"]
      : ["register-key", "--key", "-", "--projects", PROJECT, "--scope", "read"],
  }[change];
  return new Promise((done, reject) => {
    // Only a key registered again reads its key from standard input.
    const readsKey = change === "restore" && mix.auth !== "oidc";
    const child = spawn(args.authz, argv, { cwd: work, env: tableEnv, stdio: [readsKey ? "pipe" : "ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => { stderr += chunk; });
    child.on("error", reject);
    child.on("close", (code) => (code === 0 ? done() : reject(new Error(`tovik-authz ${argv.slice(0, 2).join(" ")} exited ${code}: ${stderr}`))));
    if (readsKey) {
      child.stdin.on("error", () => {});  // an early exit is told by its status
      child.stdin.end(key);
    }
  });
}

let tableEnv;
// Attackers whose rows went in the mix before, by index, with how (in both kinds of row).
const revokedAttackers = new Map();
// The victim's row, as the mix before left it (how, and in which kind of row).
let victimRow = { how: "enable", auth: "api-key" };

// Runs one mix; resolves to the list of what broke (empty when everything held).
async function runMix(mix, world) {
  const { relays, issuer } = world;
  const model = new MixModel(undefined, mix.peers.blob);
  const violations = model.violations;
  // Every break the model records, its own judgements included, is told as it comes in a replay.
  const record = model.broke.bind(model);
  model.broke = (invariant, what, caller) => {
    record(invariant, what, caller);
    say(`broke ${invariant} at ${model.violations.at(-1).at} ms: ${what}`);
  };
  const broke = (invariant, what) => model.broke(invariant, what);
  const credential = (who, index) => {
    if (mix.auth === "oidc") return issuer.token(index === undefined ? subjects[who] : subjects[who][index]);
    return index === undefined ? keys[who] : keys[who][index];
  };
  // Rows an earlier mix disabled or removed count again.
  const restore = (how) => (how === "remove" ? "restore" : "enable");
  await setRow({ auth: victimRow.auth }, "victim", restore(victimRow.how));
  await setRow(mix, "victim", "enable");
  for (const [index, { how, auth }] of revokedAttackers) await setRow({ auth }, "attackers", restore(how), index);
  revokedAttackers.clear();

  schedule.peers = { table: [], blob: [], idp: [] };
  schedule.forced = {};
  schedule.t0 = Number.POSITIVE_INFINITY;
  const started = Date.now();
  if (mix.tableAtStart) schedule.forced.table = mix.tableAtStart;
  const tableAnswersFrom = mix.tableAtStart ? started + mix.tableAtStart.to : started;
  const release = mix.tableAtStart ? sleep(mix.tableAtStart.to).then(() => { delete schedule.forced.table; }) : null;
  const server = await startHttpServerProcess(args.server, ["--project", PROJECT, "--env", "dev", "--http", "--port", "0"],
    { cwd: work, env: serverEnv(mix, relays) });
  const pid = server.child.pid;
  const port = server.port;
  say(`the server listens on port ${port} (pid ${pid})`);
  let stopped = false;
  try {
    await release;
    // Served before anything starts: the grants loaded (at the latest within the bound of the table
    // answering new connections again).
    const firstBy = tableAnswersFrom + REVOCATION_BOUND_MS;
    let first;
    for (;;) {
      const opened = await post(port, credential("readers", 0), { body: initializeBody });
      const session = opened.headers["mcp-session-id"];
      first = session ? await post(port, credential("readers", 0), { session, body: callBody(1, "query_specs", { question: "discount code", k: 3 }) }) : opened;
      // Served, or told at once that the grants are loading: a first call that waits is not served.
      if (first.ms > BOUNDS.served) {
        broke("firstServed", `the first well-behaved call was answered after ${first.ms} ms: ${first.status} ${first.body.slice(0, 240)}`);
        return violations;
      }
      if (outcome(first) === "served") break;
      const loading = first.status === 503 && first.body.includes("grants_not_loaded") && first.headers["retry-after"];
      if (!loading || Date.now() > firstBy) {
        broke("firstServed", `the first well-behaved call was not served within ${REVOCATION_BOUND_MS / 1000} s of the table answering: ` +
          `${first.status} ${first.body.slice(0, 240)}`);
        return violations;
      }
      await sleep(500);
    }
    const baseline = await heldMb(pid, port);
    let peakMb = baseline;

    // The chaos.
    schedule.peers = mix.peers;
    schedule.t0 = Date.now();
    model.t0 = schedule.t0;
    const chaosEnd = schedule.t0 + CHAOS_MS;
    // By when a row disabled at the mix's revocation must have stopped counting: the earliest time
    // from the revocation on from which the table answers new connections for a whole bound.
    let deadline = null;
    if (mix.revokeAt !== null) {
      let from = schedule.t0 + mix.revokeAt;
      for (const window of [...mix.peers.table].sort((a, b) => a.from - b.from)) {
        if (schedule.t0 + window.from < from + REVOCATION_BOUND_MS && schedule.t0 + window.to > from) from = schedule.t0 + window.to;
      }
      deadline = from + REVOCATION_BOUND_MS;
    }
    const attackers = mix.attackers.map((attacker, index) => {
      const tokenOf = (index) => (mix.auth === "oidc" ? issuer.token(subjects.attackers[index]) : keys.attackers[index]);
      const token = attacker.key === undefined ? undefined : tokenOf(attacker.key);
      const tokens = attacker.keys?.map(tokenOf);
      const otherToken = attacker.other === undefined ? undefined : tokenOf(attacker.other);
      // Addresses of its own: 30 connections each at most, below the cap per address; those that
      // draw how many hold a block of their own.
      const from = attacker.addresses === undefined ? Array.from({ length: 3 }, (_, j) => `127.0.${1 + index}.${2 + j}`)
        : Array.from({ length: attacker.addresses }, (_, j) => `127.${1 + index}.0.${1 + j}`);
      // A revoked holder holds on until a call let in before the grants reloaded (in a few seconds
      // while the table answers) could have waited its longest (a body's 30 s) and been answered.
      const holdUntil = attacker.role === "revokedHolder" ? schedule.t0 + mix.revokeAt + 45_000 : undefined;
      // A start has a home of its own, and a key of its own to seed.
      const start = attacker.role === "silentStoreStart"
        ? { boot: args.boot, env: { ...isolatedEnv(join(work, `start-${mix.seed}-${index}`)), TOVIK_PROJECT: PROJECT, TOVIK_API_KEYS: keys.attackers[attacker.key] } }
        : {};
      return { ...attacker, ...start, token, tokens, otherToken, from, holdUntil, startAt: schedule.t0 + attacker.startAt,
        badToken: mix.auth === "oidc" ? issuer.token(subjects.attackers[attacker.key], "unknown-kid") : `${token}x` };
    });
    // The attackers on a few worker threads (the hoarders, each light, on one; the others dealt
    // out over the rest), so that one whose sockets keep its thread busy slows only some of the
    // others below what the mix drew, while the probes' thread keeps its share of the machine.
    const threads = Array.from({ length: ATTACKER_THREADS }, () => ({ members: [] }));
    let dealt = 0;
    attackers.forEach((attacker, index) => {
      threads[attacker.role === "hoarder" ? 0 : 1 + (dealt++ % (ATTACKER_THREADS - 1))].members.push(index);
    });
    const groups = threads.filter((thread) => thread.members.length > 0);
    const workers = groups.map(({ members }) => new Worker(new URL("./mix_attackers.mjs", import.meta.url),
      { workerData: { port, until: chaosEnd, attackers: members.map((index) => attackers[index]) } }));
    const attacked = Promise.all(workers.map((worker, g) => new Promise((done, reject) => {
      worker.once("message", (results) => done(results.map((result, k) => [groups[g].members[k], result])));
      worker.once("error", reject);
    }))).then((lists) => {
      const results = [];
      for (const [index, result] of lists.flat()) results[index] = result;
      return results;
    });

    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        try {
          peakMb = Math.max(peakMb, await heldMb(pid, port));
        } catch {
          return;
        }
        await sleep(250);
      }
    })();
    const healthProbe = (async () => {
      while (Date.now() < chaosEnd) {
        const started = Date.now();
        const answer = await new Promise((done) => {
          const request = http.get({ host: "127.0.0.1", port, path: "/health", agent: false, localAddress: "127.0.0.254" }, (response) => {
            response.resume();
            response.on("end", () => done(response.statusCode));
          });
          request.setTimeout(BOUNDS.health, () => { request.destroy(); done("none"); });
          request.on("error", (error) => done(String(error)));
        });
        model.health(answer, Date.now() - started);
        await sleep(250);
      }
    })();

    // Every answer of a well-behaved caller must be a result, in time; a 503 never.
    const readers = [
      sdkCaller({ port, token: credential("readers", 0), until: () => chaosEnd, model }),
      rawCaller({ port, token: credential("readers", 1), name: "raw", until: () => chaosEnd, judge: (...a) => model.reader(...a),
        act: (session, id) => post(port, credential("readers", 1), { session,
          body: id % 3 === 0 ? JSON.stringify({ jsonrpc: "2.0", id, method: "tools/list" }) : callBody(id, "query_specs", { question: "discount code", k: 3 }) }) }),
    ];
    if (mix.writer) {
      let written = 0;
      readers.push(rawCaller({ port, token: credential("writer"), name: "writer", until: () => chaosEnd, every: [800, 1500],
        // A write may be refused only when blob storage fails its backup; never left unanswered, never 503.
        judge: (...a) => model.writer(...a),
        act: (session, id) => post(port, credential("writer"), { session, body: callBody(id, "ingest_document",
          { text: `Mix ${mix.seed} note ${written++}: a discount code applies once per order.`, axis: "specs", doc_id: `mix-${mix.seed}-${written}` }) }) }));
    }

    // The victim: served until its row is disabled or removed, then refused within the bound, and for good.
    let revokedAt = null;
    const how = mix.revokeBy === "remove" ? "removed" : "disabled";
    const victimUntil = () => (mix.revokeAt === null ? chaosEnd : model.refusedAt !== null ? Math.max(chaosEnd, model.refusedAt + 2000) : deadline);
    readers.push(rawCaller({ port, token: credential("victim"), name: "victim", until: victimUntil, every: [200, 400],
      keep: true, judge: (...a) => model.victim(...a),
      act: (session, id) => post(port, credential("victim"), { session, body: callBody(id, "query_specs", { question: "discount code", k: 3 }) }) }));
    const revocation = mix.revokeAt === null ? null : sleep(mix.revokeAt).then(async () => {
      model.revoking = true;
      const holders = mix.attackers.filter((attacker) => attacker.role === "revokedHolder").map((attacker) => attacker.key);
      for (const index of holders) revokedAttackers.set(index, { how: mix.revokeBy, auth: mix.auth });
      // The holders' rows first: a map that has the victim's gone has theirs too.
      for (const index of holders) await setRow(mix, "attackers", mix.revokeBy, index);
      await setRow(mix, "victim", mix.revokeBy);
      victimRow = { how: mix.revokeBy, auth: mix.auth };
      revokedAt = Date.now();
    });

    const attackResults = await attacked;
    await Promise.all([...readers, healthProbe, revocation]);
    sampling = false;
    await sampler;
    await Promise.all(workers.map((worker) => worker.terminate()));
    for (const result of attackResults) {
      if (result.error) broke("attacker", `an attacker failed: ${result.error}`);
      else model.attacked(result);
    }
    attackResults.forEach((result, index) => {
      if (!result.statuses) return;
      if (result.role === "revokedHolder") model.revokedHolder(result.statuses, { revokeAt: mix.revokeAt, deadline });
      if (result.role === "silentStoreStart") model.silentStart(mix.attackers[index].seconds, result.statuses);
    });
    if (mix.revokeAt !== null) model.revocation({ revokedAt, deadline, how });
    model.memory(baseline, peakMb);
    mix.observed = { attackers: attackResults, relays: Object.fromEntries(Object.entries(relays).map(([peer, relay]) => [peer, { ...relay.counts }])),
      memoryMb: [Math.round(baseline), Math.round(peakMb)] };

    // Once the storm is over a well-behaved caller is served at once.
    const after = await post(port, credential("readers", 0), { body: initializeBody });
    const again = after.headers["mcp-session-id"]
      ? await post(port, credential("readers", 0), { session: after.headers["mcp-session-id"], body: callBody(1, "query_specs", { question: "discount code", k: 3 }) })
      : after;
    model.after(after, again);

    // The stop, while a peer fails a request under way when the mix says so.
    if (mix.stopDuring) {
      for (const peer of ["table", "blob", "idp"]) schedule.forced[peer] = { kind: mix.stopDuring, rate: 1, length: 0 };
      const before = relays.table.counts[mix.stopDuring];
      const until = Date.now() + (AUTHZ_TTL_S + 3) * 1000;
      while (relays.table.counts[mix.stopDuring] === before && Date.now() < until) await sleep(100);
    }
    const exited = new Promise((done) => {
      server.child.removeAllListeners("close");
      server.child.on("close", (code, signal) => done({ code, signal }));
    });
    const stopAt = Date.now();
    say(`the mix is over (${JSON.stringify(mix.observed)}); SIGTERM`);
    server.child.kill("SIGTERM");
    const ended = await Promise.race([exited, sleep(BOUNDS.stop).then(() => null)]);
    stopped = true;
    if (!ended) {
      broke("stop", `SIGTERM did not end the server within ${BOUNDS.stop / 1000} s`);
      server.child.kill("SIGKILL");
      await exited;
    } else if (ended.code !== 0) {
      broke("stop", `the server ended with ${JSON.stringify(ended)} after SIGTERM`);
    } else {
      mix.observed.stopMs = Date.now() - stopAt;
    }
    return violations;
  } finally {
    schedule.forced = {};
    schedule.peers = { table: [], blob: [], idp: [] };
    if (!stopped) {
      server.child.removeAllListeners("close");
      const gone = new Promise((done) => server.child.on("close", done));
      server.child.kill("SIGKILL");
      await gone;
    }
    if (violations.length > 0) mix.log = server.log.slice(-40);
  }
}

// --- the run ----------------------------------------------------------------------------------------

const emulators = [];
const world = { relays: {} };
let failed = 0;
try {
  run(args.ingest, ["specs", "--path", join(args.sample, "specs"), "--project", PROJECT, "--env", "dev"], env);
  for (const service of ["table", "blob"]) {
    const started = await startAzurite(args["node-modules"], service, { account, key: accountKey, cwd: work });
    emulators.push(started.child);
    world.relays[service] = await startPeerRelay(started.port, faultNow(service));
    world[`${service}Port`] = started.port;
  }
  let idpBase = "";
  world.issuer = await startIssuer(() => idpBase);
  world.relays.idp = await startPeerRelay(world.issuer.port, faultNow("idp"));
  idpBase = `http://127.0.0.1:${world.relays.idp.port}`;

  // Grants: every reader, the victim and each attacker read the project; the writer administers it.
  tableEnv = { ...env, TOVIK_AUTHZ_CONNECTION_STRING: connection("Table", world.tablePort) };
  for (const key of [...keys.readers, keys.victim, ...keys.attackers]) {
    run(args.authz, ["register-key", "--key", "-", "--projects", PROJECT, "--scope", "read"], tableEnv, key);
  }
  run(args.authz, ["register-key", "--key", "-", "--projects", PROJECT, "--scope", "admin"], tableEnv, keys.writer);
  for (const subject of [...subjects.readers, subjects.victim, ...subjects.attackers]) {
    run(args.authz, ["set-user", subject, "--projects", PROJECT, "--scope", "read"], tableEnv);
  }
  run(args.authz, ["set-user", subjects.writer, "--projects", PROJECT, "--scope", "admin"], tableEnv);

  for (const seed of seeds) {
    const mix = drawMix(seed);
    say(`mix ${seed}: ${JSON.stringify(mix)}`);
    const began = Date.now();
    let violations;
    try {
      violations = await runMix(mix, world);
    } catch (error) {
      violations = [{ what: `the mix could not run: ${error?.stack ?? error}` }];
    }
    const took = ((Date.now() - began) / 1000).toFixed(1);
    if (violations.length === 0) {
      console.log(`ok   mix ${seed} (${took} s): ${JSON.stringify(mix.observed)}`);
      continue;
    }
    failed += 1;
    const { observed, log, ...drawn } = mix;
    const broken = [...new Set(violations.map((v) => v.invariant).filter(Boolean))];
    // The same break seen again and again is told once, with how often and when it was first seen.
    const seen = new Map();
    for (const v of violations) {
      const what = `broke ${v.invariant ?? "the run"}${v.caller ? ` [${v.caller}]` : ""}: ${v.what}`;
      const entry = seen.get(what) ?? { first: v.at, times: 0 };
      entry.times += 1;
      seen.set(what, entry);
    }
    console.log(`FAIL mix ${seed} (${took} s); replay: TOVIK_SEEDS=${seed} build/tests/e2e/server/callers_and_peers\n` +
      broken.map((name) => `     invariant broken: ${name}: ${INVARIANTS[name]}\n`).join("") +
      `     mix: ${JSON.stringify(drawn)}\n` +
      [...seen].map(([what, { first, times }]) => `     from ${first ?? "?"} ms${times > 1 ? ` (${times} times)` : ""}: ${what}`).join("\n") +
      `\n     observed: ${JSON.stringify(observed)}\n     server log (last lines):\n       ${(log ?? []).join("\n       ")}`);
  }
} catch (error) {
  failed += 1;
  console.log(`FAIL setup\n     ${error?.stack ?? error}`);
} finally {
  await Promise.all(Object.values(world.relays).map((relay) => relay.close()));
  world.issuer?.server.close();
  for (const emulator of emulators) emulator.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
console.log(failed === 0 ? `all ${seeds.length} mix(es) held` : `${failed} of ${seeds.length} mix(es) failed`);
process.exit(failed === 0 ? 0 : 1);
