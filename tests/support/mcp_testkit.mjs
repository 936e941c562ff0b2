// Shared by the Node test scripts that drive MCP servers with the official TypeScript client:
// command-line arguments, loading the client package, named checks, raw HTTP exchanges and the
// processes they talk to (HTTP servers, the storage emulator).

import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const SDK_VERSION = "1.32.2";

// A bound of `ms` for a busy machine, scaled for slower ones by TOVIK_TEST_TIME_SCALE (a number, 1
// unless set; below 1 counts as 1): the setting tests/support/time_bounds.h reads for the C++ tests.
// Tests wait for events; a bound only ends a wait that would never end.
export function scaledMs(ms) {
  const scale = Number(process.env.TOVIK_TEST_TIME_SCALE);
  return ms * (scale > 1 ? scale : 1);
}

// Resolves as `promise` does, or to `otherwise` once scaledMs(ms) passed first.
export function within(ms, promise, otherwise = "timed out") {
  let timer;
  const expired = new Promise((done) => { timer = setTimeout(() => done(otherwise), scaledMs(ms)); });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// "--name value" pairs of the command line as an object.
export function parseArgs(argv = process.argv.slice(2)) {
  return Object.fromEntries(argv.reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []));
}

// The client classes from <nodeModules>/@modelcontextprotocol/sdk; exits 77 (skip) when absent.
export function loadSdk(nodeModules) {
  const manifest = join(nodeModules ?? "", "@modelcontextprotocol/sdk/package.json");
  if (!existsSync(manifest)) {
    console.log(`SKIP: @modelcontextprotocol/sdk is not installed under ${nodeModules} (run scripts/setup)`);
    process.exit(77);
  }
  const require = createRequire(manifest);
  const installed = require(manifest).version;
  if (installed !== SDK_VERSION) console.log(`note: testing with @modelcontextprotocol/sdk ${installed}, pinned ${SDK_VERSION}`);
  return {
    Client: require("@modelcontextprotocol/sdk/client/index.js").Client,
    StdioClientTransport: require("@modelcontextprotocol/sdk/client/stdio.js").StdioClientTransport,
    StreamableHTTPClientTransport: require("@modelcontextprotocol/sdk/client/streamableHttp.js").StreamableHTTPClientTransport,
  };
}

// Runs named checks, printing "ok" or "FAIL" with the reason; finish() exits 0 or 1.
export function makeChecker() {
  let failures = 0;
  return {
    async check(name, body) {
      try {
        await body();
        console.log(`ok   ${name}`);
      } catch (error) {
        failures += 1;
        console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split("\n").join("\n     ")}`);
      }
    },
    fail(name, error) {
      failures += 1;
      console.log(`FAIL ${name}\n     ${error?.stack ?? error}`);
    },
    finish() {
      console.log(failures === 0 ? "all checks passed" : `${failures} check(s) failed`);
      process.exit(failures === 0 ? 0 : 1);
    },
  };
}

// The text parts of a tool result, joined.
export const textOf = (result) => result.content.map((part) => part.text).join("");

// One raw HTTP exchange, so tests can send what no well-behaved client would.
export function rawHttp(port, { method = "POST", path = "/mcp", headers = {}, body = "" }) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: "127.0.0.1", port, method, path, headers: { "content-type": "application/json", accept: "application/json, text/event-stream", ...headers } }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString("utf8") }));
    });
    request.on("error", reject);
    request.end(body);
  });
}

// Starts a command that serves HTTP and resolves, once it logs the port it listens on (the first
// group of `listening`; an MCP server's line by default), to { child, port, log } (log: its
// standard error lines so far, growing). Rejects with its log when it ends first, or when it has
// not listened after two minutes (a hang, not a slow start: it is then killed).
export function startHttpServerProcess(command, args,
  { cwd, env, listening = /listening on [^ ]+:(\d+) \(Streamable HTTP at \/mcp\)/ }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, env, stdio: ["ignore", "ignore", "pipe"] });
    const lines = [];
    const hung = setTimeout(() => {
      child.removeAllListeners("close");
      child.kill("SIGKILL");
      reject(new Error(`server did not listen within ${scaledMs(120_000) / 1000} s:\n${lines.join("\n")}`));
    }, scaledMs(120_000));
    const settle = (settled) => (value) => {
      clearTimeout(hung);
      settled(value);
    };
    child.on("error", settle(reject));
    child.on("close", (code) => settle(reject)(new Error(`server exited ${code}:\n${lines.join("\n")}`)));
    createInterface({ input: child.stderr }).on("line", (line) => {
      lines.push(line);
      const found = line.match(listening);
      if (found) settle(resolve)({ child, port: Number(found[1]), log: lines });
    });
  });
}

// Waits for `condition` (it may return a promise), asking again every 100 ms; rejects when it has
// not held after `withinMs` (two minutes by default: a hang, not a slow machine).
export async function eventually(condition, withinMs = 120_000) {
  const until = Date.now() + scaledMs(withinMs);
  while (!(await condition())) {
    if (Date.now() > until) throw new Error(`still waiting after ${scaledMs(withinMs) / 1000} s for: ${condition}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

// Has the Node.js HTTP server `server` listen on a free port of 127.0.0.1 and resolves to that
// port; rejects with the system's reason when it cannot.
export function listenOnLoopback(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      server.removeListener("error", reject);
      resolve(server.address().port);
    });
  });
}

// Sends SIGTERM and resolves to how the server ended: { code, signal }.
export function stopHttpServerProcess(server) {
  return new Promise((resolve) => {
    server.child.removeAllListeners("close");
    server.child.on("close", (code, signal) => resolve({ code, signal }));
    server.child.kill("SIGTERM");
  });
}

// An environment for the project's commands that keeps everything under `work`: home, store and
// staging there, the weight-free embedder, no reranker, query expansion or model agent, and none of
// the caller's TOVIK_ settings or tokens.
export function isolatedEnv(work) {
  return {
    ...Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^(TOVIK_|GH_TOKEN$|GITHUB_TOKEN$)/.test(name))),
    HOME: join(work, "user-home"),
    TOVIK_HOME: join(work, "home"),
    TOVIK_PERSIST_DIR: join(work, "data"),
    TOVIK_STAGING_DIR: join(work, "staging"),
    TOVIK_EMBED_MODEL: "tovik/hashed-ngrams-384",
    TOVIK_CODE_EMBED_MODEL: "tovik/hashed-ngrams-384",
    TOVIK_RERANK_ENABLED: "false",
    TOVIK_QUERY_EXPANSION_ENABLED: "false",
    TOVIK_GRAPH_AGENTIC_MODEL: "",
  };
}

// tovik-server over HTTP on a free loopback port (see startHttpServerProcess).
export function startTovikHttpServer(server, serverArgs, options) {
  return startHttpServerProcess(server, [...serverArgs, "--http", "--port", "0"], options);
}

// The port on 127.0.0.1 that process `pid` listens on, or null while it does not: its sockets by
// inode, matched against the kernel's table of TCP sockets in state LISTEN (0A).
function listeningLoopbackPort(pid) {
  let inodes;
  try {
    inodes = new Set(readdirSync(`/proc/${pid}/fd`).map((fd) => {
      try { return readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/)?.[1]; } catch { return undefined; }
    }).filter(Boolean));
  } catch {
    return null;
  }
  for (const row of readFileSync(`/proc/${pid}/net/tcp`, "utf8").split("\n").slice(1)) {
    const [, local, , state, , , , , , inode] = row.trim().split(/\s+/);
    if (state === "0A" && local?.startsWith("0100007F:") && inodes.has(inode)) return parseInt(local.slice(9), 16);
  }
  return null;
}

// The storage emulator's "blob" or "table" service, in memory, for `account` with `key`. It picks its
// own loopback port, so no other process can take the port between choosing and binding it. Resolves
// to { child, port } once it listens; rejects when it ends first or has not listened after two
// minutes (a hang, not a slow start).
export async function startAzurite(nodeModules, service, { account, key, cwd }) {
  const child = spawn(join(nodeModules, ".bin", `azurite-${service}`), [`--${service}Host`, "127.0.0.1",
    `--${service}Port`, "0", "--inMemoryPersistence", "--silent", "--skipApiVersionCheck", "--disableTelemetry"], {
    cwd, env: { ...process.env, AZURITE_ACCOUNTS: `${account}:${key}` }, stdio: "ignore",
  });
  let ended = null;
  child.on("exit", (code, signal) => { ended = `azurite-${service} ended (${signal ?? code}) before it listened`; });
  child.on("error", (error) => { ended = `azurite-${service} did not start: ${error.message}`; });
  const until = Date.now() + scaledMs(120_000);
  for (;;) {
    if (ended) throw new Error(ended);
    if (Date.now() > until) {
      child.kill("SIGKILL");
      throw new Error(`azurite-${service} did not listen`);
    }
    const port = child.pid ? listeningLoopbackPort(child.pid) : null;
    if (port) return { child, port };
    await new Promise((done) => setTimeout(done, 50));
  }
}

// A chat-completions endpoint on 127.0.0.1 answering with one cited sentence; holdNext() holds the
// next request until release(), resolving once it came. Resolves to { server, port, holdNext, release }.
export function startHoldingChatMock() {
  const chat = { held: [], holding: null };
  const answer = (response) => {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ choices: [{ message: { content: "One code per order [1]." } }] }));
  };
  chat.server = http.createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      if (!chat.holding) return answer(response);
      chat.held.push(() => answer(response));
      chat.holding();
      chat.holding = null;
    });
  });
  chat.holdNext = () => new Promise((arrived) => { chat.holding = arrived; });
  chat.release = () => {
    const held = chat.held;
    chat.held = [];
    for (const go of held) go();
  };
  return listenOnLoopback(chat.server).then((port) => Object.assign(chat, { port }));
}

// Sends the head of a POST to /mcp asking for "100 Continue" on a connection of its own, and
// resolves, once the server invited the body (the request then has its place in its session's
// order), to { send }: send() sends the body and resolves to the answer { status, headers, body }.
export function placedPost(port, headers, message) {
  const body = typeof message === "string" ? message : JSON.stringify(message);
  return new Promise((placed, reject) => {
    const request = http.request({ host: "127.0.0.1", port, method: "POST", path: "/mcp", agent: false,
      headers: { "content-type": "application/json", ...headers, expect: "100-continue", "content-length": Buffer.byteLength(body) } });
    const answer = new Promise((done, failed) => {
      request.on("response", (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => done({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString("utf8") }));
        response.on("error", failed);
      });
      request.on("error", failed);
    });
    // Only the head's own failure rejects here; a failure after it is the answer's.
    answer.catch(() => {});
    request.once("error", reject);
    request.on("continue", () => placed({ send: () => { request.end(body); return answer; } }));
    request.flushHeaders();
  });
}

// An MCP server over stdio written to in the write() calls a test chooses (one message, several, or
// part of one), as no client library does; its replies read as they come.
export class RawStdioServer {
  // Replies are waited for at most this long: a hang, not a slow machine.
  static WAIT_MS = 120_000;

  constructor(command, commandArgs, { env, cwd }) {
    this.child = spawn(command, commandArgs, { env, cwd, stdio: ["pipe", "pipe", "pipe"] });
    this.replies = [];
    this.waiters = [];
    this.stderr = [];
    this.exited = null;
    this.sent = [];
    let pending = "";
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (chunk) => {
      pending += chunk;
      for (let end = pending.indexOf("\n"); end >= 0; end = pending.indexOf("\n")) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        if (line.trim()) this.replies.push(JSON.parse(line));
      }
      this.wake();
    });
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (chunk) => {
      this.stderr.push(...chunk.split("\n").filter(Boolean));
      this.stderr.splice(0, Math.max(0, this.stderr.length - 40));
    });
    this.child.stdin.on("error", () => {});
    this.child.on("exit", (code, signal) => {
      this.exited = { code, signal };
      this.wake();
    });
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  // One write() of `bytes` (a string or a Buffer): the stream hands it to the kernel at once when
  // the pipe has room, as one write.
  write(bytes) {
    this.sent.push(bytes);
    return new Promise((done, failed) => this.child.stdin.write(bytes, (error) => (error ? failed(error) : done())));
  }

  // The reply to request `id`, alone or in a batch's answer; undefined while none came.
  reply(id) {
    for (const reply of this.replies) {
      for (const one of Array.isArray(reply) ? reply : [reply]) {
        if (one && one.id === id) return one;
      }
    }
    return undefined;
  }

  // Waits until `ready()` holds; rejects after WAIT_MS, or when the server ended first.
  until(ready, what) {
    return new Promise((done, failed) => {
      const finish = (error) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((waiter) => waiter !== check);
        if (error) failed(error); else done();
      };
      const timer = setTimeout(() => finish(new Error(`no ${what} after ${scaledMs(RawStdioServer.WAIT_MS) / 1000} s`)),
        scaledMs(RawStdioServer.WAIT_MS));
      const check = () => {
        if (ready()) return finish();
        if (this.exited) finish(new Error(`the server ended (${JSON.stringify(this.exited)}) before ${what}:\n${this.stderr.join("\n")}`));
      };
      this.waiters.push(check);
      check();
    });
  }

  // Sends `message` in one write() and resolves to its reply.
  async request(message) {
    await this.write(`${JSON.stringify(message)}\n`);
    await this.until(() => this.reply(message.id) !== undefined, `answer to ${message.method} ${message.id}`);
    return this.reply(message.id);
  }

  // Opens the session with protocol revision `version`.
  async open(version) {
    const opened = await this.request({ jsonrpc: "2.0", id: "init", method: "initialize",
      params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "raw-stdio", version: "1" } } });
    if (!opened.result) throw new Error(`initialize: ${JSON.stringify(opened)}`);
    await this.write(`${JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" })}\n`);
  }

  // Ends the input and waits for the server to end (killed after a minute).
  async close() {
    this.child.stdin.end();
    const ended = this.exited ? Promise.resolve() : new Promise((done) => this.child.once("exit", done));
    const timer = setTimeout(() => this.child.kill("SIGKILL"), scaledMs(60_000));
    await ended;
    clearTimeout(timer);
  }
}

// Numbers in [0, 1) drawn from `seed` alone, the same on every machine: what generated tests draw from.
export function seededUniform(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
