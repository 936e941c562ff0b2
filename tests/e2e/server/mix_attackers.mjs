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
    // The costliest read a key may ask for: the longest question taken, the most hits, the graph too.
    case "heavy": {
      const question = "discount code order refund ".repeat(600).slice(0, 16 * 1024);
      const [name, extra] = [["query_specs", { expand_graph: true }], ["query_code", {}], ["tovik_docs", {}]][id % 3];
      return { jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: { question, k: 100, ...extra } } };
    }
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
  await Promise.all(from.flatMap((address) => Array.from({ length: perAddress }, async () => {
    while (running()) {
      await holdAnnounced(token, address, statuses);
      await sleep(pause);
    }
  })));
  return statuses;
}

// A connection from `address` that sends the head of a call announcing a 100-byte body and then
// nothing; resolves once the server closes it, with what it answered tallied ("closed": nothing).
function holdAnnounced(token, address, statuses) {
  return new Promise((resolve) => {
    const socket = connectFrom(address);
    let received = "";
    socket.on("data", (chunk) => { received += chunk.toString("latin1"); });
    socket.on("close", () => {
      tally(statuses, Number(received.slice(9, 12)) || "closed");
      resolve();
    });
    socket.write(head(token, { length: 100 }));
  });
}

// Sends `body` into `session` on a connection of its own and reads no more than the reply's status
// (a small buffer, so that the rest stays with the server), tallied in `statuses`; resolves once
// the reply is held unread (true), or the request was refused or cut off (false).
function holdUnread({ token, session, address, body, statuses }) {
  return new Promise((resolve) => {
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
  await Promise.all(Array.from({ length: connections }, async (_, i) => {
    while (running() && !(await holdUnread({ token, session, address: from[i % from.length], body, statuses }))) await sleep(100);
  }));
  return statuses;
}

// Holds connections before the server knows who calls, `perAddress` from each of its addresses:
// `stage` "idle" sends nothing; "head" trickles the head of a call a byte every `every` ms (its credential
// last, so it never comes within the head's deadline); "between" sends a /health request, reads
// its answer, then trickles the next head; "padded" trickles a head padded toward the largest the
// server takes (16 KiB), a slice every `every` ms; "oversized" sends a head over that and keeps
// sending. A connection the server closes is opened again after `pause` ms. Reports what the
// server answered ("closed": nothing).
async function slowHeads({ token, from, perAddress, stage, every, pause }) {
  const statuses = {};
  const call = head(token, { length: 100 });
  const trickled = stage === "padded" ? call.replace("Authorization", `X-Pad: ${"a".repeat(15_000)}\r\nAuthorization`)
    : call.slice(0, -2).replace(/^(POST \/mcp HTTP\/1\.1\r\nHost: [^\r]*\r\n)(Authorization: [^\r]*\r\n)(.*)$/s, "$1$3$2");
  const slice = stage === "padded" ? 1500 : 1;
  const holdOne = (address) => new Promise((resolve) => {
    const socket = connectFrom(address);
    let received = "";
    let timer = null;
    let sent = 0;
    const trickle = () => {
      timer = setInterval(() => {
        if (socket.destroyed || sent >= trickled.length) return clearInterval(timer);
        socket.write(trickled.slice(sent, sent + slice));
        sent += slice;
      }, every);
    };
    socket.on("data", (chunk) => {
      const first = received === "";
      received += chunk.toString("latin1");
      if (first && stage === "between") setTimeout(trickle, 50);
    });
    socket.on("close", () => {
      clearInterval(timer);
      tally(statuses, Number(received.slice(9, 12)) || "closed");
      resolve();
    });
    if (stage === "between") {
      socket.write(`GET /health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    } else if (stage === "oversized") {
      socket.write(call.replace("Authorization", `X-Pad: ${"a".repeat(20_000)}\r\nAuthorization`));
      timer = setInterval(() => socket.destroyed || socket.write("b".repeat(1024)), every);
    } else if (stage !== "idle") {
      trickle();
    }
  });
  await Promise.all(from.flatMap((address) => Array.from({ length: perAddress }, async () => {
    while (running()) {
      await holdOne(address);
      await sleep(pause);
    }
  })));
  return statuses;
}

// Reads its replies one byte at a time, `every` ms apart: on each of `connections` connections it
// sends one request of its session (a batch of `batch` tool listings, or one listing), asking for
// the reply as an event stream when `stream`, and takes it a byte at a time; a connection the
// server closes is opened again. Reports the statuses the server answered with.
async function slowReader({ token, from, connections, batch, every, stream }) {
  const statuses = {};
  const agent = new http.Agent({ keepAlive: false });
  const session = await openSession(agent, from[0], token, "2025-03-26");
  if (!session) return { session: "refused" };
  const body = JSON.stringify(batch > 1 ? Array.from({ length: batch }, () => message("tools/list")) : message("tools/list"));
  const accept = stream ? "text/event-stream" : "application/json";
  const readOne = (address) => new Promise((resolve) => {
    let received = "";
    let counted = false;
    let timer = null;
    const socket = net.connect({ port, host: "127.0.0.1", localAddress: address, onread: { buffer: Buffer.alloc(1),
      callback: (n, buffer) => {
        received += buffer.toString("latin1", 0, n);
        if (!counted && received.length >= 12) {
          counted = true;
          tally(statuses, Number(received.slice(9, 12)) || 0);
        }
        timer = setTimeout(() => socket.destroyed || socket.resume(), every);
        return false;
      } } });
    sockets.add(socket);
    socket.on("error", () => {});
    socket.on("close", () => {
      clearTimeout(timer);
      sockets.delete(socket);
      if (!counted) tally(statuses, "closed");
      resolve();
    });
    socket.write(head(token, { session, length: Buffer.byteLength(body) }).replace(/Accept: [^\r]*/, `Accept: ${accept}`) + body);
  });
  await Promise.all(Array.from({ length: connections }, async (_, i) => {
    while (running()) {
      await readOne(from[i % from.length]);
      await sleep(100);
    }
  }));
  return statuses;
}

// Many keys, each on `perKey` connections, each sending one batch of `batch` tool listings of its
// key's session and reading no more than the reply's status: replies small enough that the server
// hands them to the system whole, which then holds them for clients that never read. Reports what
// the server answered.
async function unreadMany({ tokens, from, perKey, batch }) {
  const statuses = {};
  const body = JSON.stringify(Array.from({ length: batch }, () => message("tools/list")));
  await Promise.all(tokens.map(async (token, k) => {
    const agent = new http.Agent({ keepAlive: false });
    const session = await openSession(agent, from[k % from.length], token, "2025-03-26");
    if (!session) return tally(statuses, "no session");
    await Promise.all(Array.from({ length: perKey }, async (_, i) => {
      while (running() && !(await holdUnread({ token, session, address: from[(k + i) % from.length], body, statuses }))) {
        await sleep(100);
      }
    }));
  }));
  return statuses;
}

// Switches keys on one connection: opens a session with its own key, calls in it, then with
// another attacker's key calls in that session and tries to end it, calls in it with its own key
// again, and sends a key no one holds. Reports the statuses, and in `crossServed` and `crossEnded`
// how often the other key was answered from the session or ended it (never, by the model).
async function keySwitcher({ token, otherToken, from, version }) {
  const statuses = { crossServed: 0, crossEnded: 0 };
  const call = () => JSON.stringify(message("tools/call"));
  let i = 0;
  while (running()) {
    const address = from[i++ % from.length];
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    floodAgents.add(agent);
    const session = await openSession(agent, address, token, version);
    if (!session) {
      tally(statuses, "no session");
      agent.destroy();
      await sleep(200);
      continue;
    }
    const steps = [
      ["own", token, "POST"], ["other", otherToken, "POST"], ["other", otherToken, "DELETE"], ["own", token, "POST"],
      ["unknown", `${token.slice(0, -4)}zzzz`, "POST"],
    ];
    for (const [who, credential, method] of steps) {
      if (!running()) break;
      const reply = await request(agent, address, credential, { method, session, body: method === "POST" ? call() : "" });
      tally(statuses, `${who} ${method} ${reply.status}`);
      if (who === "other" && reply.status >= 200 && reply.status < 300) {
        if (method === "DELETE") statuses.crossEnded += 1;
        else if (reply.body.includes('"result"')) statuses.crossServed += 1;
      }
    }
    agent.destroy();
  }
  return statuses;
}

// Sends batches into sessions of every protocol revision, each with a protocol header drawn from
// the revisions and one no server knows, as fast as the server answers, on each of `connections`
// connections. Reports the statuses.
async function versionBatches({ token, from, connections, batch }) {
  const statuses = {};
  const versions = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"];
  const kinds = ["tools/list", "ping", "tools/call", "cancelled", "initialized", "unknown"];
  await Promise.all(Array.from({ length: connections }, async (_, i) => {
    const address = from[i % from.length];
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    floodAgents.add(agent);
    const opened = versions[i % versions.length];
    const session = await openSession(agent, address, token, opened);
    if (!session) return tally(statuses, "no session");
    for (let n = 0; running(); n++) {
      const said = [...versions, "2099-01-01"][n % 5];
      const body = JSON.stringify(Array.from({ length: batch }, (_, m) => message(kinds[(n + m) % kinds.length])));
      const reply = await request(agent, address, token, { session, body, extra: { "mcp-protocol-version": said } });
      tally(statuses, `${opened}/${said} ${reply.status}`);
      if (reply.status === 0) await sleep(50);
    }
    agent.destroy();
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

// Opens sessions and ends them as fast as the server answers, on each of `connections` connections:
// a call of each session is sent beside the DELETE that ends it, so sessions end while their calls
// wait or run, and one more call after the end was answered. Reports the statuses by step, and in
// `servedAfterEnd` how often a session answered a call sent after its end was told (never, by the
// model).
async function churner({ token, from, connections, version }) {
  const statuses = { servedAfterEnd: 0 };
  await Promise.all(Array.from({ length: connections }, async (_, i) => {
    const address = from[i % from.length];
    const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
    floodAgents.add(agent);
    while (running()) {
      const opened = await request(agent, address, token, { body: initialize(version) });
      tally(statuses, `open ${opened.status}`);
      const session = opened.status === 200 ? opened.headers["mcp-session-id"] : null;
      if (!session) {
        await sleep(50);
        continue;
      }
      const [called, deleted] = await Promise.all([
        request(agent, address, token, { session, body: JSON.stringify(message("tools/call")) }),
        request(agent, address, token, { method: "DELETE", session }),
      ]);
      tally(statuses, `call ${called.status}`);
      tally(statuses, `delete ${deleted.status}`);
      if (deleted.status !== 200 || !running()) continue;
      const after = await request(agent, address, token, { session, body: JSON.stringify(message("tools/call")) });
      tally(statuses, `after ${after.status}`);
      if (after.status === 200) statuses.servedAfterEnd += 1;
    }
    agent.destroy();
  }));
  return statuses;
}

// Opens sessions past its share on a few connections, so that its least recently used ones keep
// making way, while on two more connections it calls, both at once, in the oldest session it opened
// that it has not seen end: sessions chosen to make way while in use from two connections. Reports
// the statuses, and in `servedAfterEnd` how often a session answered a call sent after a call of it
// was answered 404 (never, by the model).
async function shareChurner({ token, from, version }) {
  const statuses = { servedAfterEnd: 0 };
  const opened = [];
  const endedAt = new Map();
  const openers = Array.from({ length: 16 }, async (_, i) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    floodAgents.add(agent);
    while (running()) {
      const reply = await request(agent, from[i % from.length], token, { body: initialize(version) });
      tally(statuses, `open ${reply.status}`);
      if (reply.status === 200) opened.push(reply.headers["mcp-session-id"]);
      else await sleep(50);
    }
  });
  const callers = Array.from({ length: 2 }, async (_, i) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    floodAgents.add(agent);
    while (running()) {
      while (opened.length > 0 && endedAt.has(opened[0])) opened.shift();
      const session = opened[0];
      if (!session) {
        await sleep(20);
        continue;
      }
      const sent = Date.now();
      const reply = await request(agent, from[(i + 1) % from.length], token, { session, body: JSON.stringify(message("tools/call")) });
      tally(statuses, `call ${reply.status}`);
      if (reply.status === 404 && !endedAt.has(session)) endedAt.set(session, Date.now());
      if (reply.status === 200 && endedAt.has(session) && sent > endedAt.get(session)) statuses.servedAfterEnd += 1;
    }
  });
  await Promise.all([...openers, ...callers]);
  return statuses;
}

// Asks for large replies (a batch of `batch` tool listings, as JSON or an event stream) on each of
// `connections` connections, and gives each up after `readBytes` of it: closed, or reset with
// `reset`; then asks again on a new connection. Reports the statuses ("gone": none read).
async function dropMidReply({ token, from, connections, batch, readBytes, reset, stream }) {
  const statuses = {};
  const agent = new http.Agent({ keepAlive: false });
  const session = await openSession(agent, from[0], token, "2025-03-26");
  if (!session) return { session: "refused" };
  const body = JSON.stringify(Array.from({ length: batch }, () => message("tools/list")));
  const accept = stream ? "text/event-stream" : "application/json";
  const askOnce = (address) => new Promise((resolve) => {
    const socket = connectFrom(address);
    let received = Buffer.alloc(0);
    let counted = false;
    socket.on("data", (chunk) => {
      received = received.length < 16 ? Buffer.concat([received, chunk]) : received;
      if (!counted && received.length >= 12) {
        counted = true;
        tally(statuses, Number(received.toString("latin1", 9, 12)) || 0);
      }
      socket.bytes ??= 0;
      socket.bytes += chunk.length;
      if (socket.bytes >= readBytes) (reset ? socket.resetAndDestroy() : socket.destroy());
    });
    socket.on("close", () => {
      if (!counted) tally(statuses, "gone");
      resolve();
    });
    socket.write(head(token, { session, length: Buffer.byteLength(body) }).replace(/Accept: [^\r]*/, `Accept: ${accept}`) + body);
  });
  await Promise.all(Array.from({ length: connections }, async (_, i) => {
    while (running()) await askOnce(from[i % from.length]);
  }));
  return statuses;
}

// Calls in its session with heads near the largest the server takes (16 KiB), as fast as the
// server answers, on `connections` connections: `shape` "many" carries hundreds of small headers,
// "huge" one header near the limit, "repeated" its credential, session id and media types
// repeated with others after them. Reports the statuses.
async function bigHeads({ token, badToken, from, connections, shape, version }) {
  const statuses = {};
  const extra = {
    many: Object.fromEntries(Array.from({ length: 900 }, (_, i) => [`x-m${i}`, "v"])),
    huge: { "x-pad": "p".repeat(15_000) },
    repeated: { authorization: [`Bearer ${token}`, `Bearer ${badToken}`], accept: ["application/json, text/event-stream", "text/html"],
      "x-dup": Array.from({ length: 300 }, (_, i) => `d${i}`) },
  }[shape];
  await Promise.all(Array.from({ length: connections }, async (_, i) => {
    const address = from[i % from.length];
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    floodAgents.add(agent);
    const session = await openSession(agent, address, token, version);
    if (!session) return tally(statuses, "no session");
    const headers = shape === "repeated" ? { ...extra, "mcp-session-id": [session, "0".repeat(32)] } : extra;
    while (running()) {
      const reply = await request(agent, address, token, { session, body: JSON.stringify(message(i % 2 ? "tools/call" : "ping")), extra: headers });
      tally(statuses, reply.status);
      if (reply.status === 0) await sleep(50);
    }
    agent.destroy();
  }));
  return statuses;
}

// Many keys, each holding one connection fewer than its share (`perKey`), each sending the head of a
// call that announces a 100-byte body and then nothing, from addresses of its own; a connection the
// server closes is opened again after `pause` ms. Together they hold more than every connection the
// server takes, none of them more than its share. Reports what the server answered.
async function nearShare({ tokens, from, perKey, pause }) {
  const statuses = {};
  let n = 0;
  await Promise.all(tokens.flatMap((token) => Array.from({ length: perKey }, async () => {
    const address = from[n++ % from.length];
    while (running()) {
      await holdAnnounced(token, address, statuses);
      await sleep(pause);
    }
  })));
  return statuses;
}

const roles = { flood, holder, bodies, hoarder, revokedHolder, connectionHolder, unreadReplies, silentStoreStart, slowHeads,
  slowReader, keySwitcher, versionBatches, unreadMany, churner, shareChurner, dropMidReply, bigHeads, nearShare };

// How late this thread's timers fired at worst: an attacker whose thread was kept that busy ran
// slower than drawn (told with what it was answered).
let lagMs = 0;
let ticked = Date.now();
const lagWatch = setInterval(() => {
  lagMs = Math.max(lagMs, Date.now() - ticked - 100);
  ticked = Date.now();
}, 100);

// At the mix's end whatever is still held lets go, so that every attacker returns.
const ended = sleep(Math.max(0, until - Date.now())).then(() => {
  for (const socket of sockets) socket.destroy();
  for (const agent of floodAgents) agent.destroy();
  clearInterval(lagWatch);
});
const results = await Promise.all(attackers.map(async (attacker) => {
  await sleep(Math.max(0, attacker.startAt - Date.now()));
  try {
    const statuses = await roles[attacker.role](attacker);
    return { role: attacker.role, statuses, lagMs };
  } catch (error) {
    return { role: attacker.role, error: String(error?.stack ?? error) };
  }
}));
await ended;
parentPort.postMessage(results);
