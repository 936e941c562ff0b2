// Probes the real tovik-server over HTTP on loopback as a hostile client would: a deeply nested
// body, a body announced at 1 GiB, a request smuggled behind a refused one, a body cut by a NUL
// byte, 100 connections that trickle their heads, and bodies held from several loopback addresses
// (without credentials, one caller: this machine). The server must stay up, stay under a
// memory bound, answer /health while the slow connections are still held, outlive clients of one
// address that keep it at its per-address cap while their bodies are read, and stop on SIGTERM
// without waiting for idle connections to time out. Behind a proxy's one address, the per-address
// cap is a setting and a request begun on a connection that makes way is answered 503 with
// Retry-After. Then, under a descriptor limit below its connection cap, slow heads from many
// addresses use up its descriptors, and a well-behaved client must still be served.
//   node http_probe.mjs --server <tovik-server>
// Exit 0 when every check passes, 1 on a failure. Checks assert outcomes; the test's own time-out
// ends a server that hangs.

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

import {
  makeChecker, parseArgs, rawHttp, scaledMs, startHttpServerProcess, startTovikHttpServer, stopHttpServerProcess,
} from "../../support/mcp_testkit.mjs";

const args = parseArgs();
const { check, fail, finish } = makeChecker();
const MEMORY_BOUND_MB = 512;
const SLOW_CONNECTIONS = 100;
// Clients of one address beyond its connection cap (32), and the requests they send in all.
const ONE_ADDRESS_CLIENTS = 40;
const ONE_ADDRESS_REQUESTS = 4000;

const work = mkdtempSync(join(tmpdir(), "tovik-http-probe-"));
const env = {
  ...Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith("TOVIK_"))),
  TOVIK_HOME: join(work, "home"),
  TOVIK_PERSIST_DIR: join(work, "data"),
  TOVIK_EMBED_MODEL: "tovik/hashed-ngrams-384",
  TOVIK_CODE_EMBED_MODEL: "tovik/hashed-ngrams-384",
  TOVIK_RERANK_ENABLED: "false",
  TOVIK_QUERY_EXPANSION_ENABLED: "false",
};

// The server closes a connection that has sent nothing for this long; a shutdown that waited for
// idle connections would take at least that.
const IDLE_TIMEOUT_MS = 30_000;

function withDeadline(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms); });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

function residentMb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]) / 1024;
}

// Announces a body of `length` bytes into `session` from the loopback address `from`, asks to be
// invited to send it, and sends none of it; resolves to { socket, status, received }: status 100
// once the server invites the body, else the status it refused it with.
function announcedBody(port, session, from, length) {
  return new Promise((done) => {
    const socket = net.connect({ port, host: "127.0.0.1", localAddress: from });
    let received = "";
    socket.on("error", () => {});
    socket.on("data", (chunk) => {
      received += chunk.toString("latin1");
      if (received.startsWith("HTTP/1.1 100")) done({ socket, status: 100, received });
    });
    socket.on("close", () => done({ socket, status: statusOf(received), received }));
    socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
      `Mcp-Session-Id: ${session}\r\nExpect: 100-continue\r\nContent-Length: ${length}\r\n\r\n`);
  });
}

// Sends `data` on a new connection and collects everything until the server closes it.
function exchange(port, data) {
  return new Promise((done, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    const chunks = [];
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("error", (error) => (error.code === "ECONNRESET" || error.code === "EPIPE" ? null : reject(error)));
    socket.on("close", () => done(Buffer.concat(chunks).toString("latin1")));
    socket.end(data);
  });
}

const replies = (text) => text.split("HTTP/1.1 ").length - 1;
const statusOf = (text) => Number(text.slice(9, 12));

// A liveness probe: a new connection each time, as a monitor would open.
async function health(port, localAddress = undefined) {
  const reply = await new Promise((done, reject) => {
    http.get({ host: "127.0.0.1", port, path: "/health", agent: false, localAddress }, (response) => {
      response.resume();
      response.on("end", () => done(response.statusCode));
    }).on("error", reject);
  });
  assert.equal(reply, 200);
}

// Opens `count` connections from the loopback addresses 127.0.0.<first> onwards, `addresses` of
// them in turn (the server caps connections per address), each sending `start` (a request's
// beginning, or nothing); resolves once all are connected, to the sockets and a count of those
// the server has closed since.
async function slowConnections(port, count, { first, addresses, start }) {
  const sockets = [];
  const connected = [];
  let closed = 0;
  for (let i = 0; i < count; i++) {
    const socket = net.connect({ port, host: "127.0.0.1", localAddress: `127.0.0.${first + (i % addresses)}` });
    socket.on("error", () => {});
    socket.on("close", () => { closed += 1; });
    connected.push(new Promise((done) => { socket.once("connect", done); socket.once("close", done); }));
    if (start(i)) socket.write(start(i));
    sockets.push(socket);
  }
  await Promise.all(connected);
  return { sockets, closedByServer: () => closed };
}

async function openSession(port) {
  const init = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "probe", version: "0" } } });
  const reply = await rawHttp(port, { body: init });
  assert.equal(reply.status, 200);
  return reply.headers["mcp-session-id"];
}

function post(port, session, body, extra = "") {
  return `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nAccept: application/json\r\n` +
    `Mcp-Session-Id: ${session}\r\n${extra}Content-Length: ${Buffer.byteLength(body, "latin1")}\r\n\r\n${body}`;
}

async function run() {
  const server = await startTovikHttpServer(resolve(args.server), ["--project", "probe"], { cwd: work, env });
  const { port, child } = server;
  let peakMb = residentMb(child.pid);
  const sample = () => { peakMb = Math.max(peakMb, residentMb(child.pid)); };
  try {
    const session = await openSession(port);
    const ping = JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" });
    const hiddenCall = post(port, session, JSON.stringify({ jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "tovik_info", arguments: {} } }));

    await check("a tools/call with arguments nested 90 000 deep is refused and the server lives", async () => {
      const deep = `{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"tovik_info","arguments":{"unknown":${"[".repeat(90_000)}${"]".repeat(90_000)}}}}`;
      const reply = await exchange(port, post(port, session, deep));
      assert.equal(statusOf(reply), 400);
      assert.match(reply, /nested deeper than 256 levels/);
      await health(port);
    });

    await check("a body announced at 1 GiB is refused at once and never read", async () => {
      const head = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nMcp-Session-Id: ${session}\r\nContent-Length: ${2 ** 30}\r\n\r\n`;
      const sends = [];
      for (let i = 0; i < 4; i++) sends.push(exchange(port, head + " ".repeat(64 * 1024)));
      for (const reply of await Promise.all(sends)) {
        assert.equal(statusOf(reply), 413);
        assert.match(reply, /\r\nConnection: close\r\n/i);
      }
      sample();
      await health(port);
    });

    await check("a request smuggled behind a refused chunked body is never executed", async () => {
      const chunk = (data) => `${Buffer.byteLength(data, "latin1").toString(16)}\r\n${data}\r\n`;
      const chunked = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nMcp-Session-Id: ${session}\r\nTransfer-Encoding: chunked\r\n\r\n`;
      for (let attempt = 0; attempt < 3; attempt++) {
        const reply = await exchange(port, chunked + chunk(" ".repeat(4 * 1024 * 1024)) + chunk(hiddenCall) + "0\r\n\r\n" + hiddenCall);
        assert.equal(statusOf(reply), 413);
        assert.equal(replies(reply), 1, "one reply, and only the refusal");
      }
      sample();
    });

    await check("a body cut short by a NUL byte is an error, and nothing after it runs", async () => {
      const reply = await exchange(port, post(port, session, ping + "\0" + hiddenCall) + hiddenCall);
      assert.equal(statusOf(reply), 400);
      assert.match(reply, /NUL byte/);
      assert.equal(replies(reply), 1);
    });

    await check(`${SLOW_CONNECTIONS} slow connections: /health is answered while they are still held`, async () => {
      const { sockets, closedByServer } = await slowConnections(port, SLOW_CONNECTIONS, {
        first: 2, addresses: 8, start: () => `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`,
      });
      try {
        for (let round = 0; round < 3; round++) {
          for (const socket of sockets) if (!socket.destroyed) socket.write(`X-Slow-${round}: ${"y".repeat(10)}\r\n`);
          await health(port);
          sample();
          // Answered before the server gave up on any of them: the slow ones did not stand in its way.
          assert.equal(closedByServer(), 0, `${closedByServer()} slow connections closed before /health was answered`);
        }
      } finally {
        for (const socket of sockets) socket.destroy();
      }
    });

    await check("callers without credentials are one caller whatever loopback address they send from", async () => {
      // Bodies just under the 4 MiB cap from three addresses: a fifth is past the 16 MiB one caller may hold.
      const held = [];
      try {
        for (let i = 0; i < 5; i++) held.push(await announcedBody(port, session, `127.0.0.${120 + (i % 3)}`, 4 * 1024 * 1024 - 1));
        assert.deepEqual(held.map((body) => body.status), [100, 100, 100, 100, 503]);
        assert.match(held[4].received, /too many request bodies in flight from this caller/);
        assert.match(held[4].received, /\r\nRetry-After: 1\r\n/i);
      } finally {
        for (const body of held) body.socket.destroy();
      }
      await health(port);
    });

    await check(`${ONE_ADDRESS_CLIENTS} clients of one address, each sending its body a moment after its head on a new connection, never bring the server down`, async () => {
      const body = JSON.stringify({ jsonrpc: "2.0", id: 5, method: "ping" });
      const whole = post(port, session, body, "Connection: close\r\n");
      const head = whole.slice(0, whole.length - body.length);
      // One request on one connection, its body sent once the server has had time to start reading it.
      const request = () => new Promise((done) => {
        const socket = net.connect(port, "127.0.0.1");
        socket.on("error", () => {});
        socket.on("close", done);
        socket.on("connect", () => {
          socket.write(head);
          setTimeout(() => { if (!socket.destroyed) socket.end(body); }, 20);
        });
        socket.resume();
      });
      // More clients than one address may hold connections, each reconnecting at once: at the cap,
      // connections still reading their bodies make way again and again.
      let sent = 0;
      const client = async () => {
        while (sent < ONE_ADDRESS_REQUESTS && child.exitCode === null && child.signalCode === null) {
          sent += 1;
          await request();
        }
      };
      await Promise.all(Array.from({ length: ONE_ADDRESS_CLIENTS }, client));
      assert.deepEqual({ code: child.exitCode, signal: child.signalCode }, { code: null, signal: null }, `the server ended after ${sent} requests`);
      assert.ok(await openSession(port), "a new session after the storm");
      sample();
    });

    await check(`memory stays under ${MEMORY_BOUND_MB} MB`, async () => {
      sample();
      console.log(`note: peak resident set ${peakMb.toFixed(0)} MB`);
      assert.ok(peakMb < MEMORY_BOUND_MB, `peak resident set ${peakMb.toFixed(0)} MB`);
    });

    await check("SIGTERM with idle and slow connections open stops the server without waiting for them", async () => {
      const { sockets } = await slowConnections(port, 20, {
        first: 20, addresses: 4, start: (i) => (i % 2 === 0 ? "GET /health HTTP/1.1\r\n" : ""),
      });
      const stopped = new Promise((done) => {
        child.removeAllListeners("close");
        child.on("close", (code, signal) => done({ code, signal }));
      });
      child.kill("SIGTERM");
      try {
        // Far below the idle time-out that waiting for the idle connections would take.
        assert.deepEqual(await withDeadline(stopped, IDLE_TIMEOUT_MS * 2 / 3, "SIGTERM"), { code: 0, signal: null });
      } finally {
        for (const socket of sockets) socket.destroy();
      }
    });
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
}

// A connection from `from` that sends `data` once connected: `sent` resolves once the data is
// handed to the system, `closed` to everything that came back once the server closed the connection.
function rawConnection(port, from, data) {
  const socket = net.connect({ port, host: "127.0.0.1", localAddress: from });
  let received = "";
  socket.on("error", () => {});
  socket.on("data", (chunk) => { received += chunk.toString("latin1"); });
  const closed = new Promise((done) => socket.on("close", () => done(received)));
  const sent = new Promise((done) => socket.once("connect", () => (data ? socket.write(data, done) : done())));
  return { socket, sent, closed };
}

// Behind a reverse proxy every client comes from the proxy's one address: its connection cap is a
// setting, and a request that has begun on a connection that must make way is answered 503 with
// Retry-After, not cut off.
async function runBehindAProxy() {
  const server = await startTovikHttpServer(resolve(args.server), ["--project", "probe"],
    { cwd: work, env: { ...env, TOVIK_HTTP_CONNECTIONS_PER_ADDRESS: "2" } });
  const { port } = server;
  const connections = [];
  try {
    await check("at TOVIK_HTTP_CONNECTIONS_PER_ADDRESS, a request begun on the connection that makes way gets 503 and Retry-After", async () => {
      const from = "127.0.0.90";
      // Two requests on their way (the rest of their heads to come), then one more connection of
      // that address: the oldest of the two makes way. Without the cap its head deadline would
      // close it with nothing said.
      for (let i = 0; i < 2; i++) {
        connections.push(rawConnection(port, from, `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`));
        await connections[i].sent;
      }
      connections.push(rawConnection(port, from, ""));
      const reply = await withDeadline(connections[0].closed, scaledMs(60_000), "the answer of the request that made way");
      assert.match(reply, /^HTTP\/1\.1 503 Service Unavailable\r\n/);
      assert.match(reply, /\r\nRetry-After: 1\r\n/i);
      await health(port);
    });
  } finally {
    for (const connection of connections) connection.socket.destroy();
    await stopHttpServerProcess(server);
  }
}

// Descriptors the server may open: far below its connection cap, so they run out first.
const DESCRIPTOR_LIMIT = 128;

async function runOutOfDescriptors() {
  const server = await startHttpServerProcess("sh", [
    "-c", `ulimit -n ${DESCRIPTOR_LIMIT} && exec "$0" "$@"`, resolve(args.server), "--project", "probe", "--http", "--port", "0",
  ], { cwd: work, env });
  const { port } = server;
  try {
    await check("slow heads from many addresses using up the server's descriptors keep no well-behaved client out", async () => {
      const { sockets, closedByServer } = await slowConnections(port, DESCRIPTOR_LIMIT, {
        first: 40, addresses: 8, start: () => `GET /health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`,
      });
      try {
        await health(port, "127.0.0.60");
        // Served by closing a few of the oldest slow heads, not once their deadline closed them all.
        assert.ok(closedByServer() < DESCRIPTOR_LIMIT / 2, `${closedByServer()} slow connections closed before /health was answered`);
      } finally {
        for (const socket of sockets) socket.destroy();
      }
    });
  } finally {
    await stopHttpServerProcess(server);
  }
}

try {
  await run();
  await runBehindAProxy();
  await runOutOfDescriptors();
} catch (error) {
  fail("setup", error);
} finally {
  rmSync(work, { recursive: true, force: true });
}
finish();
