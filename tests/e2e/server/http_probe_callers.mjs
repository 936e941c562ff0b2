// Probes the real tovik-server over HTTP on loopback with callers who try to exhaust it through
// the layers above the transport: hundreds of callers without a credential each announcing a body
// just under the cap, one key holding slowly sent bodies or opening sessions without end, four keys
// filling the room for waiting calls and sixteen the table of sessions, batches of tool listings,
// ids and questions of megabytes, a grant table that hangs once the server has loaded it, a grant table that
// answers continuation pages without end, and one caller naming hundreds of environments. Each case
// then checks that a well-behaved client is still served and that the server's memory and descriptors
// come back near where they started. Last, a stop signal while a call is being answered: the call is
// answered and the server exits 0.
// Outcomes only: no check bounds how long anything takes.
//   node http_probe_callers.mjs --server <tovik-server> --ingest <tovik-ingest> --authz <tovik-authz>
//                               --sample <examples/sample-project> --node-modules <dir>

import { spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

import {
  eventually, isolatedEnv, listenOnLoopback, loadSdk, makeChecker, parseArgs, rawHttp, scaledMs, startAzurite,
  startHttpServerProcess, stopHttpServerProcess,
} from "../../support/mcp_testkit.mjs";

const args = parseArgs();
for (const path of ["server", "ingest", "authz", "sample"]) args[path] = resolve(args[path]);
const { Client, StreamableHTTPClientTransport } = loadSdk(args["node-modules"]);
const { check, fail, finish } = makeChecker();

const PROJECT = "probe";
// Generous: a well-behaved server stays far below, the faults probed here went to gigabytes and
// to every descriptor the process may hold.
const MEMORY_MARGIN_MB = 200;
const DESCRIPTOR_MARGIN = 32;

const work = mkdtempSync(join(tmpdir(), "tovik-http-probe-callers-"));
const env = isolatedEnv(work);
const key = `tv_${randomBytes(24).toString("hex")}`;
// More read keys: other callers, to be served while the first tries to hold everything.
const otherKey = `tv_${randomBytes(24).toString("hex")}`;
const thirdKey = `tv_${randomBytes(24).toString("hex")}`;
// Keys that together try what one key may not: take every waiting place, every session.
const crowd = Array.from({ length: 16 }, () => `tv_${randomBytes(24).toString("hex")}`);
// What one caller may hold at once: bodies of the largest size, and sessions.
const BODIES_PER_CALLER = 4;
const SESSIONS_PER_CALLER = 256;
const initializeFor = (protocolVersion) => JSON.stringify({
  jsonrpc: "2.0", id: 1, method: "initialize",
  params: { protocolVersion, capabilities: {}, clientInfo: { name: "probe-callers", version: "0" } },
});
const INITIALIZE = initializeFor("2025-11-25");

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const residentMb = (pid) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/)[1]) / 1024;
const descriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// The process's descriptors and memory come back near the `start` readings. Sockets close and
// memory is returned asynchronously, so this waits for it rather than reading once.
async function backNearStart(pid, start) {
  await eventually(() => descriptors(pid) <= start.fds + DESCRIPTOR_MARGIN);
  await eventually(() => residentMb(pid) <= start.mb + MEMORY_MARGIN_MB);
}

function run(program, programArgs, runEnv, input) {
  const result = spawnSync(program, programArgs, { cwd: work, env: runEnv, encoding: "utf8", input, timeout: scaledMs(300_000) });
  if (result.status !== 0) throw new Error(`${program} ${programArgs.join(" ")} exited ${result.status}\n${result.stderr}`);
  return result;
}

async function connect(port, token) {
  const client = new Client({ name: "probe-callers", version: "1.0.0" });
  const headers = token ? { authorization: `Bearer ${token}` } : {};
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), { requestInit: { headers } }));
  return client;
}

// A well-behaved client: it connects with the key and finds the sample corpus.
async function servedWell(port, token = key) {
  const client = await connect(port, token);
  try {
    const result = await client.callTool({ name: "query_specs", arguments: { question: "discount code", k: 3 } });
    assert.notEqual(result.isError, true, JSON.stringify(result));
    assert.ok(result.structuredContent.hits.length > 0, JSON.stringify(result.structuredContent));
  } finally {
    await client.close();
  }
}

function health(port) {
  return new Promise((done, reject) => {
    http.get({ host: "127.0.0.1", port, path: "/health", agent: false }, (response) => {
      response.resume();
      response.on("end", () => done(response.statusCode));
    }).on("error", reject);
  });
}

// Announces a body of `length` bytes without a credential and sends it from `from` (a loopback
// address: the server caps connections per client address); resolves to the status line the
// server answered with ("" when it closed without one).
function unauthenticatedBody(port, length, from) {
  return new Promise((done) => {
    const socket = net.connect({ port, host: "127.0.0.1", localAddress: from });
    let received = "";
    socket.on("data", (chunk) => { received += chunk.toString("latin1"); });
    socket.on("error", () => {});
    socket.on("close", () => done(received.slice(0, 12)));
    socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`);
    const piece = Buffer.alloc(256 * 1024, 0x20);
    let sent = 0;
    const pump = () => {
      while (sent < length && !socket.destroyed) {
        const size = Math.min(piece.length, length - sent);
        sent += size;
        if (!socket.write(size === piece.length ? piece : piece.subarray(0, size))) return socket.once("drain", pump);
      }
      socket.end();
    };
    pump();
  });
}

// Opens a session with `token` through a raw exchange; resolves to its id.
async function openSession(port, token, initialize = INITIALIZE) {
  const reply = await rawHttp(port, { headers: { authorization: `Bearer ${token}` }, body: initialize });
  assert.equal(reply.status, 200, reply.body);
  return reply.headers["mcp-session-id"];
}

// Announces a body of `length` bytes with `token`, asks to be invited to send it, and sends none of
// it; resolves to { socket, status, received }: status 100 once the server invites the body,
// else the status it refused it with (0 when it closed without one).
function heldBody(port, token, session, length) {
  return new Promise((done) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    let received = "";
    socket.on("error", () => {});
    socket.on("data", (chunk) => {
      received += chunk.toString("latin1");
      if (received.startsWith("HTTP/1.1 100")) done({ socket, status: 100, received });
    });
    socket.on("close", () => done({ socket, status: Number(received.slice(9, 12)) || 0, received }));
    socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
      `Content-Type: application/json\r\nAccept: application/json\r\nMcp-Session-Id: ${session}\r\n` +
      `Expect: 100-continue\r\nContent-Length: ${length}\r\n\r\n`);
  });
}

// POSTs `body` to /mcp from the loopback address `from` on a connection of its own; resolves to
// { status, headers, body }, status 0 when the connection broke. `inFlight` collects the requests
// so that a test may cut them off.
function postFrom(port, from, headers, body, inFlight = new Set()) {
  return new Promise((resolve) => {
    const request = http.request({ host: "127.0.0.1", port, localAddress: from, method: "POST", path: "/mcp", agent: false,
      headers: { "content-type": "application/json", accept: "application/json", ...headers } }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => {
        inFlight.delete(request);
        resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString("utf8") });
      });
    });
    inFlight.add(request);
    request.on("error", (error) => {
      inFlight.delete(request);
      resolve({ status: 0, headers: {}, body: String(error) });
    });
    request.end(body);
  });
}

// A request of `token` into `session` whose body comes just fast enough not to be cut off: its
// place in the session's order stays taken until stop(). Resolves once the server invited the body.
function trickledBody(port, token, session, from = "127.0.0.1") {
  const length = 4_190_000;
  return new Promise((done, reject) => {
    const socket = net.connect({ port, host: "127.0.0.1", localAddress: from });
    let timer = null;
    let open = true;
    socket.on("error", () => {});
    socket.on("close", () => {
      open = false;
      clearInterval(timer);
    });
    socket.once("data", (chunk) => {
      const received = chunk.toString("latin1");
      if (!received.startsWith("HTTP/1.1 100")) return reject(new Error(`the body was not invited: ${received}`));
      let sent = 0;
      const began = Date.now();
      // 100 KB/s by the clock, however late the timer fires on a busy machine: above the rate a body
      // must keep, and far below its length; the body's deadline (30 s) ends it first.
      timer = setInterval(() => {
        const due = Math.min(length - 1, (Date.now() - began) * 100);
        if (due <= sent) return;
        socket.write(Buffer.alloc(due - sent, 0x20));
        sent = due;
      }, 100);
      done({ stop: () => socket.destroy(), open: () => open });
    });
    socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
      `Content-Type: application/json\r\nAccept: application/json\r\nMcp-Session-Id: ${session}\r\n` +
      `Expect: 100-continue\r\nContent-Length: ${length}\r\n\r\n`);
  });
}

// POSTs `body` of `token` into `session` on a connection of its own, sending the body only once the
// server invited it, by which its place in the session's order is taken. Resolves to { reply } once
// invited; `reply` resolves to the status line the server answered with.
function placedCall(port, token, session, body, from = "127.0.0.1") {
  return new Promise((invited, reject) => {
    const socket = net.connect({ port, host: "127.0.0.1", localAddress: from });
    let received = "";
    let answered;
    const reply = new Promise((done) => { answered = done; });
    socket.on("error", () => {});
    socket.on("close", () => answered(received.replace(/^HTTP\/1\.1 100[^\r]*\r\n\r\n/, "").split("\r\n")[0]));
    socket.once("data", (chunk) => {
      received += chunk.toString("latin1");
      if (!received.startsWith("HTTP/1.1 100")) return reject(new Error(`the body was not invited: ${received}`));
      socket.on("data", (more) => { received += more.toString("latin1"); });
      socket.end(body);
      invited({ reply });
    });
    socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
      `Content-Type: application/json\r\nAccept: application/json\r\nMcp-Session-Id: ${session}\r\nConnection: close\r\n` +
      `Expect: 100-continue\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n`);
  });
}

// Rejects with `what` when `promise` has not settled within `ms`: a hang, not a slow machine.
function within(ms, what, promise) {
  let timer;
  const bound = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no answer within ${ms / 1000} s: ${what}`)), ms); });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

const cancelOf = (requestId) => ({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId } });

// A chat-completions endpoint on 127.0.0.1 for the `answer` tool. While held, a request waits for
// release(); `arrived` resolves when the next request comes in.
function startChatMock() {
  let gate = null;
  let arrivedNow = () => {};
  const mock = {
    hold() {
      let release;
      gate = new Promise((done) => { release = done; });
      mock.release = () => { gate = null; release(); };
      mock.arrived = new Promise((done) => { arrivedNow = done; });
    },
    release() {},
    arrived: Promise.resolve(),
  };
  mock.server = http.createServer((request, response) => {
    request.resume();
    request.on("end", async () => {
      arrivedNow();
      if (gate) await gate;
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ choices: [{ message: { content: "One code per order [1]." } }] }));
    });
  });
  return listenOnLoopback(mock.server).then((port) => Object.assign(mock, { port }));
}

// Resolves once nothing listens on the loopback `port` any more.
async function stoppedListening(port) {
  await eventually(() => new Promise((done) => {
    const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); done(false); });
    socket.on("error", () => done(true));
  }));
}

async function probeBodiesAndEnvironments() {
  run(args.ingest, ["specs", "--path", join(args.sample, "specs"), "--project", PROJECT, "--env", "dev"], env);
  const chat = await startChatMock();
  const server = await startHttpServerProcess(args.server, ["--project", PROJECT, "--env", "dev", "--http", "--port", "0"], {
    cwd: work,
    env: {
      ...env, TOVIK_API_KEYS: [key, otherKey, thirdKey, ...crowd].join(","), TOVIK_GHMODELS_TOKEN: "probe-chat-token",
      TOVIK_GHMODELS_ENDPOINT: `http://127.0.0.1:${chat.port}/inference/chat/completions`,
    },
  });
  const pid = server.child.pid;
  try {
    await servedWell(server.port);
    const start = { fds: descriptors(pid), mb: residentMb(pid) };

    await check("callers without a credential announcing bodies near the cap are refused unread", async () => {
      let peak = start.mb;
      const sampler = setInterval(() => { peak = Math.max(peak, residentMb(pid)); }, 50);
      try {
        const replies = await Promise.all(Array.from({ length: 256 },
          (_, i) => unauthenticatedBody(server.port, 4 * 1024 * 1024 - 1, `127.0.0.${2 + (i % 16)}`)));
        for (const reply of replies) assert.ok(reply === "" || reply === "HTTP/1.1 401", reply);
        assert.ok(replies.filter((reply) => reply === "HTTP/1.1 401").length > 0, "no refusal seen");
      } finally {
        clearInterval(sampler);
      }
      console.log(`note: peak resident set ${peak.toFixed(0)} MB, started at ${start.mb.toFixed(0)} MB`);
      assert.ok(peak <= start.mb + MEMORY_MARGIN_MB, `peak resident set ${peak.toFixed(0)} MB`);
      assert.equal(await health(server.port), 200);
      await servedWell(server.port);
      await backNearStart(pid, start);
    });

    await check("one key holding sixteen slowly sent 4 MiB bodies keeps no other caller out", async () => {
      const session = await openSession(server.port, key);
      const held = await Promise.all(Array.from({ length: 16 }, () => heldBody(server.port, key, session, 4 * 1024 * 1024 - 1)));
      try {
        assert.equal(held.filter((body) => body.status === 100).length, BODIES_PER_CALLER, "bodies invited");
        const refused = held.filter((body) => body.status !== 100);
        assert.equal(refused.length, 16 - BODIES_PER_CALLER);
        for (const body of refused) {
          assert.equal(body.status, 503, body.received);
          assert.match(body.received, /too many request bodies in flight from this caller/);
          assert.match(body.received, /\r\nRetry-After: 1\r\n/i);
        }
        await servedWell(server.port, otherKey);
      } finally {
        for (const body of held) body.socket.destroy();
      }
      // Gone bodies give their share back.
      await eventually(() => servedWell(server.port).then(() => true, () => false));
      await backNearStart(pid, start);
    });

    await check("a flood of cancellations into one session slows neither /health nor another key's call, and keeps nothing", async () => {
      const session = await openSession(server.port, key);
      const headers = { authorization: `Bearer ${key}`, "mcp-session-id": session };
      // A place of the session held open, as a request whose body is on its way.
      let held = await trickledBody(server.port, key, session);
      const inFlight = new Set();
      try {
        // Cancellations naming ids of megabytes while the place is held: none is kept. A held body
        // ends at its deadline (30 s), which a busy machine may reach before the last of them: a
        // cancellation that may have come after it goes again behind a place held anew.
        const filler = "y".repeat(3_800_000);
        for (let i = 0; i < 100; i++) {
          if (!held.open()) held = await trickledBody(server.port, key, session);
          const huge = JSON.stringify(cancelOf(`huge-${i}-${filler}`));
          assert.equal((await postFrom(server.port, "127.0.0.2", headers, huge)).status, 202);
          if (!held.open()) i--;
        }
        assert.ok(residentMb(pid) <= start.mb + MEMORY_MARGIN_MB, `${residentMb(pid)} MB resident`);
        const longId = await postFrom(server.port, "127.0.0.2", headers, JSON.stringify({ jsonrpc: "2.0",
          id: "z".repeat(300), method: "tools/call", params: { name: "query_specs", arguments: { question: "discount code" } } }));
        assert.match(longId.body, /"id\\" is longer than 256 bytes/);
        held.stop();

        // Batches (which the session does not take) of about 50 000 cancellations, every id distinct,
        // six at a time from each of four addresses: each request holds a place while it is read.
        let next = 0;
        const batch = () => {
          const items = [];
          for (let size = 0; size < 3_400_000; next++) {
            items.push(JSON.stringify(cancelOf(`flood-${next}`)));
            size += items.at(-1).length + 1;
          }
          return `[${items.join(",")}]`;
        };
        const answers = [];
        let flooded = false;
        const flood = Promise.all(["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"].map(async (from) => {
          for (let sent = 0; sent < 6; sent++) answers.push(await postFrom(server.port, from, headers, batch(), inFlight));
        })).then(() => { flooded = true; });
        assert.equal(await health(server.port), 200);
        await servedWell(server.port, otherKey);
        assert.equal(flooded, false, "the flood was over before /health and the other key were answered");
        // Each body is refused as a whole, without acting on any of it: a hang bound, not a speed goal.
        await within(120_000, "the flood's answers", flood);
        for (const answer of answers) {
          assert.ok([400, 503].includes(answer.status), `${answer.status} ${answer.body.slice(0, 200)}`);
          if (answer.status === 400) assert.match(answer.body, /batches are not supported/);
        }
      } finally {
        for (const request of inFlight) request.destroy();
        held.stop();
      }
      await backNearStart(pid, start);
    });

    await check("a cancellation reaches every waiting call of the session that holds its id", async () => {
      const session = await openSession(server.port, key);
      const held = await trickledBody(server.port, key, session);
      const calls = [];
      try {
        // A client sending one id twice: both calls wait behind the held place.
        for (let i = 0; i < 2; i++) {
          const body = JSON.stringify({ jsonrpc: "2.0", id: 7, method: "tools/call",
            params: { name: "query_specs", arguments: { question: "discount code" } } });
          calls.push((await placedCall(server.port, key, session, body)).reply);
        }
        const cancelled = await postFrom(server.port, "127.0.0.2", { authorization: `Bearer ${key}`, "mcp-session-id": session },
          JSON.stringify(cancelOf(7)));
        assert.equal(cancelled.status, 202);
      } finally {
        held.stop();
      }
      // Neither ran: each request ends without an answer.
      assert.deepEqual(await within(60_000, "the cancelled calls' ends", Promise.all(calls)),
        ["HTTP/1.1 202 Accepted", "HTTP/1.1 202 Accepted"]);
    });

    await check("one key's calls behind a place it holds open fill only its share of the waiting room", async () => {
      const session = await openSession(server.port, key);
      const held = await trickledBody(server.port, key, session);
      const headers = { authorization: `Bearer ${key}`, "mcp-session-id": session };
      const answers = [];
      let sent = [];
      try {
        // More than the whole room (workers x 4), from three addresses.
        sent = Array.from({ length: 90 }, (_, id) => postFrom(server.port, `127.0.0.${2 + (id % 3)}`, headers,
          JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name: "query_specs", arguments: { question: "discount code" } } }))
          .then((answer) => answers.push(answer)));
        // The calls past what the room holds are turned away at once; the others wait behind the held place.
        await eventually(() => answers.length >= 90 - 64, 60_000);
        await servedWell(server.port, otherKey);
        const turnedAway = answers.find((answer) => answer.status === 503);
        assert.match(turnedAway.body, /too many calls in progress from this caller/);
        assert.equal(turnedAway.headers["retry-after"], "1");
      } finally {
        held.stop();
      }
      await Promise.all(sent);
      assert.ok(answers.some((answer) => answer.status === 200), "the calls that waited ran once the place was given back");
      await backNearStart(pid, start);
    });

    await check("four keys each holding a place with calls behind it take no room another key needs", async () => {
      const holders = crowd.slice(0, 4);
      const sessions = await Promise.all(holders.map((token) => openSession(server.port, token)));
      // An address of its own each: its 31 connections stay under the cap per address.
      const from = (i) => `127.0.0.${30 + i}`;
      // The places are held until the body deadline (30 s): the calls go in at once.
      const held = await Promise.all(holders.map((token, i) => trickledBody(server.port, token, sessions[i], from(i))));
      const replies = [];
      let settled = 0;
      try {
        await Promise.all(holders.map((token, i) => Promise.all(Array.from({ length: 30 }, async (_, id) => {
          const body = JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call",
            params: { name: "query_specs", arguments: { question: "discount code" } } });
          const { reply } = await placedCall(server.port, token, sessions[i], body, from(i));
          replies.push(reply.then((line) => { settled += 1; return line; }));
        }))));
        // Each key's share (16) of the 64 places waits; the rest of its calls are turned away at once.
        await eventually(() => settled >= 4 * 14, 60_000);
        await servedWell(server.port, otherKey);
      } finally {
        for (const body of held) body.stop();
      }
      const lines = await within(120_000, "the held calls' answers", Promise.all(replies));
      // The other key's call took the place of the newest call of one of them.
      assert.equal(lines.filter((line) => /^HTTP\/1\.1 503 /.test(line)).length, 4 * 14 + 1, lines.join("\n"));
      assert.equal(lines.filter((line) => /^HTTP\/1\.1 200 /.test(line)).length, 4 * 16 - 1, lines.join("\n"));
      await backNearStart(pid, start);
    });

    await check("sixteen keys holding their share of sessions keep no other key out", async () => {
      const ping = (token, session) => rawHttp(server.port, {
        headers: { authorization: `Bearer ${token}`, "mcp-session-id": session },
        body: JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" }),
      }).then((reply) => reply.status);
      // 16 x 256: every session the server holds.
      const firsts = await Promise.all(crowd.map(async (token) => {
        const first = await openSession(server.port, token);
        for (let i = 1; i < SESSIONS_PER_CALLER; i++) await openSession(server.port, token);
        return first;
      }));
      await servedWell(server.port, otherKey);
      await servedWell(server.port, thirdKey);
      // Their least recently used sessions made way, one each time.
      const statuses = await Promise.all(crowd.map((token, i) => ping(token, firsts[i])));
      assert.ok(statuses.filter((status) => status === 404).length >= 2, statuses.join(" "));
      await backNearStart(pid, start);
    });

    await check("batches of a hundred tool listings from one key, sixteen at a time, leave memory bounded and another key served", async () => {
      const session = await openSession(server.port, key, initializeFor("2025-03-26"));
      const headers = { authorization: `Bearer ${key}`, "mcp-session-id": session };
      const batch = JSON.stringify(Array.from({ length: 100 }, (_, id) => ({ jsonrpc: "2.0", id, method: "tools/list" })));
      let peak = start.mb;
      let flooding = true;
      const sampler = setInterval(() => { peak = Math.max(peak, residentMb(pid)); }, 50);
      const flood = Promise.all(Array.from({ length: 16 }, async (_, i) => {
        let answered = 0;
        while (flooding || answered === 0) {
          const reply = await postFrom(server.port, `127.0.0.${50 + (i % 4)}`, headers, batch);
          // A batch costs its caller as many calls as it holds, and its reply counts against the
          // caller's unread replies: past either share it is turned away by the make-way rule (which
          // share fills first depends on how fast the replies are read), and sent again once free.
          if (reply.status === 503) {
            assert.match(reply.body, /too many calls in progress from this caller|too many replies waiting to be read/);
            await new Promise((resolve) => setTimeout(resolve, 100));
            continue;
          }
          assert.equal(reply.status, 200, reply.body.slice(0, 200));
          assert.equal(JSON.parse(reply.body).length, 100);
          answered += 1;
        }
      }));
      try {
        for (let i = 0; i < 3; i++) await servedWell(server.port, otherKey);
      } finally {
        flooding = false;
        await flood.finally(() => clearInterval(sampler));
      }
      console.log(`note: peak resident set ${peak.toFixed(0)} MB under the listings, started at ${start.mb.toFixed(0)} MB`);
      assert.ok(peak <= start.mb + MEMORY_MARGIN_MB, `peak resident set ${peak.toFixed(0)} MB`);
      await backNearStart(pid, start);
    });

    await check("one key opening sessions past its share ends its own least recently used; others are served", async () => {
      const first = await openSession(server.port, key);
      const ping = (token, session) => rawHttp(server.port, {
        headers: { authorization: `Bearer ${token}`, "mcp-session-id": session },
        body: JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" }),
      }).then((reply) => reply.status);
      let last;
      for (let i = 0; i < SESSIONS_PER_CALLER; i++) last = await openSession(server.port, key);
      assert.equal(await ping(key, first), 404);
      assert.equal(await ping(key, last), 200);
      await servedWell(server.port, otherKey);
      await servedWell(server.port);
      await backNearStart(pid, start);
    });

    await check("ids and questions of megabytes are refused, and the memory they took comes back", async () => {
      // Three callers, each within its share of the bodies in flight (four of 4 MB): twelve at once
      // stay within what bodies in flight may hold in all (64 MB).
      const clients = await Promise.all([key, otherKey, thirdKey].map((token) => connect(server.port, token)));
      try {
        const huge = "x".repeat(3_900_000);
        for (let round = 0; round < 3; round++) {
          const calls = clients.flatMap((client) => ["audit_spec", "graph_neighbors", "answer", "get_spec"].map((name) => {
            const argument = { audit_spec: "spec_id", graph_neighbors: "node_id", answer: "question", get_spec: "spec_id" }[name];
            return client.callTool({ name, arguments: { [argument]: huge } });
          }));
          for (const result of await Promise.all(calls)) {
            assert.equal(result.isError, true, JSON.stringify(result).slice(0, 300));
            assert.ok(!JSON.stringify(result).includes("xxxxxxxxxx"), "the id came back");
          }
        }
        await servedWell(server.port);
      } finally {
        await Promise.all(clients.map((client) => client.close()));
      }
      await backNearStart(pid, start);
    });

    await check("a caller naming hundreds of environments opens nothing for them; others are served", async () => {
      const client = await connect(server.port, key);
      try {
        for (let i = 0; i < 300; i++) {
          const chosen = await client.callTool({ name: "use_environment", arguments: { environment: `probe-env-${i}` } });
          assert.notEqual(chosen.isError, true, JSON.stringify(chosen));
          const empty = await client.callTool({ name: "query_specs", arguments: { question: "discount code" } });
          assert.deepEqual(empty.structuredContent.hits, [], JSON.stringify(empty.structuredContent));
        }
        assert.ok(descriptors(pid) <= start.fds + DESCRIPTOR_MARGIN, `${descriptors(pid)} descriptors open`);
        await servedWell(server.port);
      } finally {
        await client.close();
      }
      await backNearStart(pid, start);
    });

    await check("a stop signal while a call is answered: the call gets its reply and the server exits 0", async () => {
      const session = await openSession(server.port, key);
      const call = JSON.stringify({
        jsonrpc: "2.0", id: 3, method: "tools/call",
        params: { name: "answer", arguments: { question: "How many discount codes per order?", axis: "specs", k: 2 } },
      });
      chat.hold();
      // The client keeps its side open after the reply: the server must not wait for it to hang up.
      const socket = net.connect({ port: server.port, host: "127.0.0.1", allowHalfOpen: true });
      let received = "";
      socket.on("data", (chunk) => { received += chunk.toString("utf8"); });
      socket.on("error", () => {});
      socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nAuthorization: Bearer ${key}\r\n` +
        `Content-Type: application/json\r\nAccept: application/json\r\nMcp-Session-Id: ${session}\r\n` +
        `Content-Length: ${Buffer.byteLength(call)}\r\n\r\n${call}`);
      try {
        const replied = new Promise((done) => socket.once("data", () => done("a reply")));
        assert.equal(await Promise.race([chat.arrived.then(() => "the model call"), replied]), "the model call", received);
        const exited = new Promise((done) => {
          server.child.removeAllListeners("close");
          server.child.on("close", (code, signal) => done({ code, signal }));
        });
        server.child.kill("SIGTERM");
        await stoppedListening(server.port);
        chat.release();
        assert.deepEqual(await exited, { code: 0, signal: null });
        assert.match(received, /^HTTP\/1\.1 200 /);
        assert.match(received, /One code per order \[1\]\./);
      } finally {
        chat.release();
        socket.destroy();
      }
    });
  } finally {
    if (server.child.exitCode === null && server.child.signalCode === null) await stopHttpServerProcess(server);
    chat.server.close();
  }
}

async function probeHungTable() {
  const azuriteTable = join(args["node-modules"], ".bin", "azurite-table");
  if (!existsSync(azuriteTable)) {
    console.log("note: azurite is not installed; the hung-table case is skipped");
    return;
  }
  const account = "tovikprobe";
  const accountKey = randomBytes(32).toString("base64");
  const { child: emulator, port: tablePort } = await startAzurite(args["node-modules"], "table",
    { account, key: accountKey, cwd: work });
  let server;
  try {
    const tableEnv = {
      ...env,
      TOVIK_AUTHZ_CONNECTION_STRING: `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${accountKey};` +
        `TableEndpoint=http://127.0.0.1:${tablePort}/${account};`,
    };
    run(args.authz, ["register-key", "--key", "-", "--projects", PROJECT, "--scope", "read"], tableEnv, key);
    server = await startHttpServerProcess(args.server, ["--project", PROJECT, "--env", "dev", "--http", "--port", "0"], {
      cwd: work, env: { ...tableEnv, TOVIK_API_KEYS: key, TOVIK_AUTHZ_ENABLED: "1", TOVIK_AUTHZ_TTL: "5" },
    });
    const pid = server.child.pid;
    await servedWell(server.port);
    const start = { fds: descriptors(pid), mb: residentMb(pid) };

    await check("a grant table that hangs stalls nobody: callers keep the last good grants", async () => {
      emulator.kill("SIGSTOP");
      try {
        // The grants loaded at start-up must age past their time to live before a reload is due.
        await sleep(6000);
        const clients = await Promise.all(Array.from({ length: 8 }, () => connect(server.port, key)));
        try {
          const rounds = await Promise.all(clients.map(async (client) => {
            const listed = [];
            for (let i = 0; i < 5; i++) {
              listed.push((await client.callTool({ name: "list_projects", arguments: {} })).structuredContent);
            }
            return listed;
          }));
          for (const listed of rounds.flat()) assert.deepEqual(listed.projects.map((entry) => entry.project), [PROJECT]);
        } finally {
          await Promise.all(clients.map((client) => client.close()));
        }
        assert.equal(await health(server.port), 200);
        await servedWell(server.port);
        // One reload at a time tries the table, not one per request.
        const failures = server.log.filter((line) => line.includes("authz: refresh failed")).length;
        assert.ok(failures <= 3, `${failures} refresh failures logged`);
      } finally {
        emulator.kill("SIGCONT");
      }
      await backNearStart(pid, start);
    });
  } finally {
    if (server) await stopHttpServerProcess(server);
    emulator.kill("SIGTERM");
  }
}

// A grant table on loopback (no signature is checked) that first answers one page holding the
// key's row, and once `endless` is set answers pages of filler rows, each naming a next one.
function startEndlessTable() {
  const state = { endless: false, pages: 0 };
  const row = { PartitionKey: "apikey", RowKey: createHash("sha256").update(key).digest("hex"), projects: PROJECT,
    scope: "read", zones: "*", enabled: true };
  const filler = JSON.stringify({ value: Array.from({ length: 1000 }, (_, i) => ({
    PartitionKey: "group", RowKey: `filler-${i}`, projects: "p".repeat(200), scope: "read", zones: "*", enabled: true,
  })) });
  const table = http.createServer((request, response) => {
    request.resume();
    if (request.method === "POST") {
      response.writeHead(204);
      return response.end();
    }
    if (!state.endless) {
      response.writeHead(200, { "content-type": "application/json" });
      return response.end(JSON.stringify({ value: [row] }));
    }
    state.pages += 1;
    response.writeHead(200, { "content-type": "application/json", "x-ms-continuation-NextPartitionKey": "group",
      "x-ms-continuation-NextRowKey": `next-${state.pages}` });
    return response.end(filler);
  });
  return listenOnLoopback(table).then((port) => ({ table, state, port }));
}

async function probeEndlessTable() {
  const { table, state, port } = await startEndlessTable();
  let server;
  try {
    server = await startHttpServerProcess(args.server, ["--project", PROJECT, "--env", "dev", "--http", "--port", "0"], {
      cwd: work,
      env: {
        ...env, TOVIK_API_KEYS: key, TOVIK_AUTHZ_ENABLED: "1", TOVIK_AUTHZ_TTL: "5",
        TOVIK_AUTHZ_CONNECTION_STRING: `DefaultEndpointsProtocol=http;AccountName=endless;` +
          `AccountKey=${randomBytes(32).toString("base64")};TableEndpoint=http://127.0.0.1:${port}/endless;`,
      },
    });
    const pid = server.child.pid;
    await servedWell(server.port);
    const start = { fds: descriptors(pid), mb: residentMb(pid) };

    await check("a grant table answering pages without end is refused whole; callers keep the last good grants", async () => {
      state.endless = true;
      await eventually(() => server.log.some((line) => line.includes("authz: refresh failed, using last-good (listing grants: ")));
      console.log(`note: ${state.pages} endless pages served`);
      await servedWell(server.port);
      await backNearStart(pid, start);
    });
  } finally {
    if (server) await stopHttpServerProcess(server);
    table.close();
  }
}

try {
  await probeBodiesAndEnvironments();
  await probeHungTable();
  await probeEndlessTable();
} catch (error) {
  fail("setup", error);
} finally {
  rmSync(work, { recursive: true, force: true });
}
finish();
