// Shared by the Node test scripts that drive MCP servers with the official TypeScript client:
// command-line arguments, loading the client package, named checks and raw HTTP exchanges.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import net from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const SDK_VERSION = "1.32.2";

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

// Starts an MCP server command that serves HTTP and resolves, once it logs the port it listens on,
// to { child, port, log } (log: its standard error lines so far, growing).
export function startHttpServerProcess(command, args, { cwd, env }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, env, stdio: ["ignore", "ignore", "pipe"] });
    const lines = [];
    child.on("error", reject);
    child.on("close", (code) => reject(new Error(`server exited ${code}:\n${lines.join("\n")}`)));
    createInterface({ input: child.stderr }).on("line", (line) => {
      lines.push(line);
      const listening = line.match(/listening on [^ ]+:(\d+) \(Streamable HTTP at \/mcp\)/);
      if (listening) resolve({ child, port: Number(listening[1]), log: lines });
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

// A loopback port nothing listens on right now.
export function freePort() {
  return new Promise((done, reject) => {
    const listener = net.createServer();
    listener.on("error", reject);
    listener.listen(0, "127.0.0.1", () => {
      const { port } = listener.address();
      listener.close(() => done(port));
    });
  });
}

// Resolves once something listens on the loopback `port`, asking again every 100 ms; rejects
// after `seconds` when given.
export async function waitForPort(port, seconds = Infinity) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    const open = await new Promise((done) => {
      const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); done(true); });
      socket.on("error", () => done(false));
    });
    if (open) return;
    if (Date.now() > until) throw new Error(`nothing listens on ${port} after ${seconds}s`);
    await new Promise((done) => setTimeout(done, 100));
  }
}
