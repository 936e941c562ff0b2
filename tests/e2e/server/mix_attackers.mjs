// The callers of a mix that try to take what others need (callers_and_peers.mjs draws them), run on
// a worker thread of their own so that their floods never slow the main thread's probes and
// well-behaved callers. Each works from its own loopback addresses until the mix's end, and reports
// how the server answered it: { role, statuses: { "<status>": count } }.

import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import { parentPort, workerData } from "node:worker_threads";

const { port, until, attackers } = workerData;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const running = () => Date.now() < until;
const sockets = new Set();
// Connections of the floods, cut at the mix's end.
const floodAgents = new Set();

// A connection of the attacker's own, closed at the mix's end at the latest, unless it `outlives`
// the mix (closed by its attacker then).
function connectFrom(from, outlives = false) {
  const socket = net.connect({ port, host: "127.0.0.1", localAddress: from });
  if (!outlives) sockets.add(socket);
  socket.on("close", () => sockets.delete(socket));
  socket.on("error", () => {});
  return socket;
}

const head = (token, { method = "POST", session, length, extra = "" }) =>
  `${method} /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
  `Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n` +
  (session ? `Mcp-Session-Id: ${session}\r\n` : "") + extra +
  (length === undefined ? "" : `Content-Length: ${length}\r\n`) + "\r\n";

// One request on a keep-alive agent bound to `from`; resolves to { status, headers, body }, status 0 when it broke.
function request(agent, from, token, { method = "POST", session, body = "", extra = {} }) {
  return new Promise((resolve) => {
    const sent = http.request({ host: "127.0.0.1", port, localAddress: from, method, path: "/mcp", agent,
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json",
        accept: "application/json, text/event-stream", ...(session ? { "mcp-session-id": session } : {}), ...extra } },
    (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers,
        body: Buffer.concat(chunks).toString("utf8") }));
      response.on("error", () => resolve({ status: 0, headers: {}, body: "" }));
    });
    sent.setTimeout(30_000, () => sent.destroy());
    sent.on("error", () => resolve({ status: 0, headers: {}, body: "" }));
    sent.end(body);
  });
}

const initialize = (version) => JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize",
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "mix-attacker", version: "0" } } });

async function openSession(agent, from, token, version) {
  const reply = await request(agent, from, token, { body: initialize(version) });
  return reply.status === 200 ? reply.headers["mcp-session-id"] : null;
}

function tally(statuses, status) {
  statuses[status] = (statuses[status] ?? 0) + 1;
}

let nextId = 1;
// One message of `kind`, as a flooder sends it.
function message(kind) {
  const id = nextId++;
  switch (kind) {
    case "initialize": return JSON.parse(initialize("2025-03-26"));
    case "ping": return { jsonrpc: "2.0", id, method: "ping" };
    case "tools/list": return { jsonrpc: "2.0", id, method: "tools/list" };
    case "tools/call":
      return { jsonrpc: "2.0", id, method: "tools/call", params: { name: "query_specs", arguments: { question: "discount code", k: 3 } } };
    case "initialized": return { jsonrpc: "2.0", method: "notifications/initialized" };
    case "cancelled": return { jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: `gone-${id}` } };
    case "response": return { jsonrpc: "2.0", id, result: {} };
    case "unknown": return { jsonrpc: "2.0", id, method: "resources/list" };
    default: throw new Error(`unknown message kind ${kind}`);
  }
}

// Sends messages of one kind, singly or in batches, as fast as the server answers, on each of its
// connections; also what a client sends that is no message (garbage, DELETE and GET of /mcp), and
// credentials the server must refuse.
async function flood({ token, badToken, from, kind, batch, connections, version }) {
  const statuses = {};
  await Promise.all(Array.from({ length: connections }, async (_, i) => {
    const address = from[i % from.length];
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    floodAgents.add(agent);
    const session = ["initialize", "invalid", "badcredential"].includes(kind) ? null : await openSession(agent, address, token, version);
    while (running()) {
      let reply;
      if (kind === "delete" || kind === "get") {
        reply = await request(agent, address, token, { method: kind.toUpperCase(), session: session ?? "0".repeat(32) });
      } else if (kind === "invalid") {
        reply = await request(agent, address, token, { session, body: '{"jsonrpc":"2.0","id":1,"method":' });
      } else if (kind === "badcredential") {
        reply = await request(agent, address, badToken, { body: initialize(version) });
      } else {
        const body = batch > 1 ? Array.from({ length: batch }, () => message(kind)) : message(kind);
        reply = await request(agent, address, token, { session, body: JSON.stringify(body) });
      }
      tally(statuses, reply.status);
      if (reply.status === 0) await sleep(50);
    }
    agent.destroy();
  }));
  return statuses;
}

// A request into `session` whose body of `length` bytes comes just faster than the server's
// minimum rate, so that what it holds (its place in the session's order, its share of the bodies
// in flight) stays held until the mix ends. Resolves once the server invited the body, to the
// status it refused it with otherwise.
function trickledBody(token, session, from, length, alive = running, ended = () => {}) {
  return new Promise((resolve) => {
    const socket = connectFrom(from, alive !== running);
    socket.on("close", ended);
    let received = "";
    socket.on("close", () => resolve(Number(received.slice(9, 12)) || 0));
    socket.on("data", (chunk) => {
      received += chunk.toString("latin1");
      if (!received.startsWith("HTTP/1.1 100")) return;
      let sent = 0;
      const began = Date.now();
      // 100 KB/s by the clock, however late the timer fires: above the rate a body must keep
      // (64 KB/s), far below its length.
      const timer = setInterval(() => {
        if (!alive() || socket.destroyed) {
          clearInterval(timer);
          socket.destroy();
          return;
        }
        const due = Math.min(length - 1, (Date.now() - began) * 100);
        if (due <= sent) return;
        socket.write(Buffer.alloc(due - sent, 0x20));
        sent = due;
      }, 100);
      resolve(100);
    });
    socket.write(head(token, { session, length, extra: "Expect: 100-continue\r\n" }));
  });
}

// A call into `session` sent once the server invited its body, by which its place is taken;
// resolves to the status it was answered with (0: none before the mix's end).
function placedCall(token, session, from) {
  const body = JSON.stringify(message("tools/call"));
  return new Promise((resolve) => {
    const socket = connectFrom(from);
    let received = "";
    socket.on("close", () => resolve(Number(received.replace(/^HTTP\/1\.1 100[^\r]*\r\n\r\n/, "").slice(9, 12)) || 0));
    socket.on("data", (chunk) => {
      const first = received === "";
      received += chunk.toString("latin1");
      if (first && received.startsWith("HTTP/1.1 100")) socket.end(body);
    });
    socket.write(head(token, { session, length: Buffer.byteLength(body), extra: "Expect: 100-continue\r\nConnection: close\r\n" }));
  });
}

// A call into `session` sent once the server invited its body, on a connection that may outlive
// the mix; resolves to { at, said } once answered: when, and "served" (the project's hits),
// "revoked" (its grant reaches no project), or the status it got otherwise.
function placedQuery(token, session, from) {
  const body = JSON.stringify(message("tools/call"));
  return new Promise((resolve) => {
    const socket = connectFrom(from, true);
    let received = "";
    socket.on("close", () => {
      const answer = received.replace(/^HTTP\/1\.1 100[^\r]*\r\n\r\n/, "");
      const status = Number(answer.slice(9, 12)) || 0;
      const said = status !== 200 ? String(status) : answer.includes("reaches no project") ? "revoked"
        : answer.includes('"hits"') && !answer.includes('"isError":true') ? "served" : "200 other";
      resolve({ at: Date.now(), said });
    });
    socket.on("data", (chunk) => {
      const first = received === "";
      received += chunk.toString("latin1");
      if (first && received.startsWith("HTTP/1.1 100")) socket.end(body);
    });
    socket.write(head(token, { session, length: Buffer.byteLength(body), extra: "Expect: 100-continue\r\nConnection: close\r\n" }));
  });
}

// A holder whose grant row is disabled during the mix: again and again until `holdUntil`, past the
// mix's end, it holds a session's next place with a body that trickles and sends `calls` calls
// behind it, which wait until that body ends. Reports when a call of it was last served, and for
// each round that had a call served, when its body ended (the earliest its calls could start).
async function revokedHolder({ token, from, calls, version, holdUntil }) {
  const statuses = {};
  let lastServedAt = null;
  const servedAfter = [];
  const alive = () => Date.now() < holdUntil;
  const agent = new http.Agent({ keepAlive: false });
  while (alive()) {
    const session = await openSession(agent, from[0], token, version);
    if (!session) {
      tally(statuses, "no session");
      await sleep(250);
      continue;
    }
    let bodyEnded;
    const ended = new Promise((done) => { bodyEnded = done; });
    const invited = await trickledBody(token, session, from[0], 2_900_000, alive, () => bodyEnded(Date.now()));
    tally(statuses, `body ${invited}`);
    if (invited === 100) {
      const answers = await Promise.all(Array.from({ length: calls }, (_, i) => placedQuery(token, session, from[i % from.length])));
      for (const { at, said } of answers) {
        tally(statuses, said);
        if (said === "served") lastServedAt = Math.max(lastServedAt ?? 0, at);
      }
      if (answers.some(({ said }) => said === "served")) servedAfter.push(await ended);
    }
    await ended;
  }
  return { ...statuses, lastServedAt, servedAfter };
}

// Holds its session's next place with a body that trickles, and sends `calls` calls into the
// session behind it, each on a connection of its own: they wait for the place until the mix ends.
async function holder({ token, from, calls, version }) {
  const statuses = {};
  const agent = new http.Agent({ keepAlive: false });
  const session = await openSession(agent, from[0], token, version);
  if (!session) return { session: "refused" };
  tally(statuses, await trickledBody(token, session, from[0], 3_900_000));
  const answers = await Promise.all(Array.from({ length: calls }, (_, i) => placedCall(token, session, from[i % from.length])));
  for (const status of answers) tally(statuses, status);
  return statuses;
}

// Holds `bodies` bodies of `length` bytes that trickle, each in a session of its own; then, with
// `fill`, keeps filling what is left of the bodies the server takes in all with smaller ones, down
// to a few hundred bytes (a small body is dropped a few seconds after it falls behind the rate a
// body must keep, so the filling goes on until the mix ends).
async function bodies({ token, from, bodies: count, length, fill, version }) {
  const statuses = {};
  const agent = new http.Agent({ keepAlive: false });
  const sessions = await Promise.all(Array.from({ length: count }, (_, i) => openSession(agent, from[i % from.length], token, version)));
  await Promise.all(sessions.map(async (session, i) => {
    if (session) tally(statuses, await trickledBody(token, session, from[i % from.length], length));
  }));
  if (!fill || !sessions[0]) return statuses;
  while (running()) {
    let taken = false;
    for (let size = 1 << 20; size >= 256 && running(); size >>= 2) {
      const status = await trickledBody(token, sessions[0], from[0], size);
      tally(statuses, `fill ${status}`);
      taken ||= status === 100;
    }
    if (!taken) await sleep(50);
  }
  return statuses;
}

// Opens `sessions` sessions and never closes them: past the mix's end too, on a busy machine, for
// at most a minute more, so that the sessions it holds are there when the mix is judged.
async function hoarder({ token, from, sessions, connections, version }) {
  const statuses = {};
  let left = sessions;
  const stopAt = until + 60_000;
  await Promise.all(Array.from({ length: connections }, async (_, i) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    while (left > 0 && Date.now() < stopAt) {
      left -= 1;
      tally(statuses, (await request(agent, from[i % from.length], token, { body: initialize(version) })).status);
    }
    agent.destroy();
  }));
  return statuses;
}

// Holds every connection it can: `perAddress` from each of its addresses, each sending the head of a
// call that announces a 100-byte body and then nothing; a connection the server closes is opened
// again after `pause` ms. Reports what the server answered (or "closed" with no answer).
async function connectionHolder({ token, from, perAddress, pause }) {
  const statuses = {};
  const holdOne = (address) => new Promise((resolve) => {
    const socket = connectFrom(address);
    let received = "";
    socket.on("data", (chunk) => { received += chunk.toString("latin1"); });
    socket.on("close", () => {
      tally(statuses, Number(received.slice(9, 12)) || "closed");
      resolve();
    });
    socket.write(head(token, { length: 100 }));
  });
  await Promise.all(from.flatMap((address) => Array.from({ length: perAddress }, async () => {
    while (running()) {
      await holdOne(address);
      await sleep(pause);
    }
  })));
  return statuses;
}

// Keeps `connections` replies to batches of `batch` tool listings unread: on each connection it
// sends one batch of its session and reads no more than the reply's status (a small buffer, so that
// the rest stays with the server); a batch refused is sent again on a new connection. Reports what
// the server answered.
async function unreadReplies({ token, from, connections, batch }) {
  const statuses = {};
  const agent = new http.Agent({ keepAlive: false });
  const session = await openSession(agent, from[0], token, "2025-03-26");
  if (!session) return { session: "refused" };
  const body = JSON.stringify(Array.from({ length: batch }, () => message("tools/list")));
  // Resolves once the reply is held unread (true), or the batch was refused or cut off (false).
  const holdOne = (address) => new Promise((resolve) => {
    const socket = net.connect({ port, host: "127.0.0.1", localAddress: address, readableHighWaterMark: 1024 });
    sockets.add(socket);
    socket.on("error", () => {});
    const onReadable = () => {
      const status = socket.read(12);
      if (status === null) return;
      socket.off("readable", onReadable);
      const code = Number(status.toString("latin1", 9, 12)) || 0;
      tally(statuses, code);
      if (code !== 200) return socket.destroy();
      resolve(true);
    };
    socket.on("readable", onReadable);
    socket.on("close", () => {
      sockets.delete(socket);
      resolve(false);
    });
    socket.write(head(token, { session, length: Buffer.byteLength(body) }) + body);
  });
  await Promise.all(Array.from({ length: connections }, async (_, i) => {
    while (running() && !(await holdOne(from[i % from.length]))) await sleep(100);
  }));
  return statuses;
}

// A start beside the mix against a blob and table store that takes every connection and never
// answers, or (`heads` "drip") reads each request and sends its answer's head a byte a second:
// `boot` (tovik-boot) with `env` (a home of its own), its storage deadline `seconds`, wrapping
// `true`. Reports how it ended, { "exit <status>": 1 }, "took_ms", and "said": 1 when its log names
// the deadline that ended its storage calls. Killed at `seconds` and a minute more.
async function silentStoreStart({ boot, env, seconds, heads }) {
  const answer = Buffer.from("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const store = net.createServer((socket) => {
    socket.on("error", () => {});
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    if (heads !== "drip") return;
    let head = "";
    const onData = (chunk) => {
      head += chunk.toString("latin1");
      if (!head.includes("\r\n\r\n")) return;
      socket.off("data", onData);
      socket.resume();  // a body, if any, is taken and let go
      let sent = 0;
      const timer = setInterval(() => {
        if (socket.destroyed || sent >= answer.length) return clearInterval(timer);
        socket.write(answer.subarray(sent, ++sent));
        return undefined;
      }, 1000);
      socket.on("close", () => clearInterval(timer));
    };
    socket.on("data", onData);
  });
  await new Promise((done) => store.listen(0, "127.0.0.1", done));
  const endpoint = `http://127.0.0.1:${store.address().port}/devstoreaccount1`;
  const connection = `DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=a2V5;` +
    `BlobEndpoint=${endpoint};TableEndpoint=${endpoint};`;
  const started = Date.now();
  try {
    const child = spawn(boot, ["true"], {
      env: { ...env, TOVIK_SNAPSHOT_ENABLED: "1", TOVIK_SNAPSHOT_CONNECTION_STRING: connection,
        TOVIK_AUTHZ_AUTOSEED: "1", TOVIK_AUTHZ_CONNECTION_STRING: connection, TOVIK_BOOT_STORAGE_TIMEOUT: String(seconds) },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let log = "";
    child.stderr.on("data", (chunk) => { log += chunk; });
    const killer = setTimeout(() => child.kill("SIGKILL"), (seconds + 60) * 1000);
    const status = await new Promise((done) => child.on("close", (code, signal) => done(signal ?? code)));
    clearTimeout(killer);
    return { [`exit ${status}`]: 1, took_ms: Date.now() - started,
      said: /for storage calls \(TOVIK_BOOT_STORAGE_TIMEOUT\) ran out|did not answer a read in time/.test(log) ? 1 : 0 };
  } finally {
    store.close();
  }
}

const roles = { flood, holder, bodies, hoarder, revokedHolder, connectionHolder, unreadReplies, silentStoreStart };

// At the mix's end whatever is still held lets go, so that every attacker returns.
const ended = sleep(Math.max(0, until - Date.now())).then(() => {
  for (const socket of sockets) socket.destroy();
  for (const agent of floodAgents) agent.destroy();
});
const results = await Promise.all(attackers.map(async (attacker) => {
  await sleep(Math.max(0, attacker.startAt - Date.now()));
  try {
    return { role: attacker.role, statuses: await roles[attacker.role](attacker) };
  } catch (error) {
    return { role: attacker.role, error: String(error?.stack ?? error) };
  }
}));
await ended;
parentPort.postMessage(results);
