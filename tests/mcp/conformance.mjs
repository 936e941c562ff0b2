// Conformance of the tovik::mcp layer with the official TypeScript MCP client, against the test
// server mcp_echo_server. Usage:
//   node conformance.mjs --transport stdio|http --server <path> --node-modules <dir>
// Exit 0 when every check passes, 1 on a failure, 77 (skip) when the client package is absent.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";

import { loadSdk, makeChecker, parseArgs, rawHttp, textOf } from "../support/mcp_testkit.mjs";

const args = parseArgs();
const { Client, StdioClientTransport, StreamableHTTPClientTransport } = loadSdk(args["node-modules"]);

const INSTRUCTIONS = 'Echo server for tests.\n\nIt answers    with what it was given,\nand "quotes" stay.';
const TOOL_NAMES = ["echo", "add", "fail", "sleep", "release", "whoami", "types"];

const { check, fail, finish } = makeChecker();

// --- checks shared by both transports -----------------------------------------------------------

async function checkSession(client, transport) {
  await check("initialize: server name, version, instructions byte for byte, tools capability", async () => {
    assert.deepEqual(client.getServerVersion(), { name: "echo-test", version: "0.0.1" });
    assert.equal(client.getInstructions(), INSTRUCTIONS);
    assert.ok(client.getServerCapabilities().tools);
  });

  await check("ping", async () => {
    assert.deepEqual(await client.ping(), {});
  });

  await check("tools/list keeps registration order and builds schemas from the parameters", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), TOOL_NAMES);
    const add = tools.find((tool) => tool.name === "add");
    assert.equal(add.description, "Adds two integers.");
    assert.deepEqual(add.inputSchema, {
      type: "object",
      properties: { a: { type: "integer" }, b: { type: "integer", default: 0 } },
      required: ["a"],
    });
    assert.deepEqual(Object.keys(add.inputSchema.properties), ["a", "b"]);
    const types = tools.find((tool) => tool.name === "types").inputSchema;
    assert.deepEqual(types.properties.tags, { anyOf: [{ type: "array" }, { type: "null" }], default: null });
    assert.deepEqual(types.properties.ratio, { type: "number", default: 0.5 });
    assert.deepEqual(types.required, ["label"]);
    const echo = tools.find((tool) => tool.name === "echo").inputSchema;
    assert.deepEqual(echo.properties.text, { type: "string", description: "What to echo." });
    assert.deepEqual(tools.find((tool) => tool.name === "fail").inputSchema, { type: "object", properties: {} });
  });

  await check("tools/call answers JSON text plus structuredContent", async () => {
    const result = await client.callTool({ name: "echo", arguments: { text: "héllo\nworld" } });
    assert.notEqual(result.isError, true);
    assert.deepEqual(result.structuredContent, { text: "héllo\nworld" });
    assert.deepEqual(JSON.parse(textOf(result)), { text: "héllo\nworld" });
  });

  await check("tools/call converts arguments and fills defaults", async () => {
    assert.deepEqual((await client.callTool({ name: "add", arguments: { a: "40", b: 2.0 } })).structuredContent, { sum: 42 });
    assert.deepEqual((await client.callTool({ name: "add", arguments: { a: 7 } })).structuredContent, { sum: 7 });
    const typed = await client.callTool({ name: "types", arguments: { label: null, tags: '["x", 1]', flag: "TRUE" } });
    assert.deepEqual(typed.structuredContent, { ratio: 0.5, flag: true, tags: ["x", 1], options: null, label: null });
  });

  await check("a wrong argument type is a failed tool call naming the argument", async () => {
    const result = await client.callTool({ name: "add", arguments: { a: "forty" } });
    assert.equal(result.isError, true);
    assert.match(textOf(result), /'a' must be an integer/);
    const missing = await client.callTool({ name: "add", arguments: {} });
    assert.equal(missing.isError, true);
    assert.match(textOf(missing), /missing required argument 'a'/);
  });

  await check("an unknown tool is a protocol error", async () => {
    await assert.rejects(client.callTool({ name: "nope", arguments: {} }), (error) => error.code === -32602 && /nope/.test(error.message));
  });

  await check("a throwing handler gives isError with its message", async () => {
    const result = await client.callTool({ name: "fail", arguments: {} });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), "boom: this tool always fails");
  });

  await check("the handler sees the request context", async () => {
    const { structuredContent } = await client.callTool({ name: "whoami", arguments: {} });
    if (transport === "stdio") {
      assert.deepEqual(structuredContent, { transport: "stdio", session_id: null, caller: null });
    } else {
      assert.equal(structuredContent.transport, "http");
      assert.match(structuredContent.session_id, /^[0-9a-f]{32}$/);
      assert.equal(structuredContent.caller, null);
    }
  });
}

// A long call must not hold up another call (of the same stdio session, or of another HTTP session).
// The long one waits until it is released, so the quick one can only finish first if the server
// runs them side by side, however loaded the machine is.
async function checkConcurrency(slowClient, fastClient) {
  await check("a waiting call does not block another call", async () => {
    let slowDone = false;
    const slow = slowClient.callTool({ name: "sleep", arguments: { ms: 120000 } }, undefined, { timeout: 180000 }).then((result) => {
      slowDone = true;
      return result;
    });
    const fast = await fastClient.callTool({ name: "echo", arguments: { text: "quick" } });
    assert.deepEqual(fast.structuredContent, { text: "quick" });
    assert.equal(slowDone, false, "the quick call waited for the waiting one");
    await fastClient.callTool({ name: "release", arguments: {} });
    assert.deepEqual((await slow).structuredContent, { released: true });
  });
}

// --- stdio ---------------------------------------------------------------------------------------

async function runStdio() {
  const transport = new StdioClientTransport({ command: args.server, args: [], stderr: "inherit" });
  const client = new Client({ name: "conformance", version: "1.0.0" });
  await client.connect(transport);
  await checkSession(client, "stdio");
  await checkConcurrency(client, client);
  await client.close();

  await check("stdio: malformed JSON-RPC gets error replies and the server keeps serving", async () => {
    const replies = await rawStdio([
      "{not json",
      JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "1999-01-01", capabilities: {}, clientInfo: { name: "raw", version: "0" } } }),
      JSON.stringify({ jsonrpc: "1.0", id: 2, method: "ping" }),
      JSON.stringify({ jsonrpc: "2.0", id: 3, method: "no/such/method" }),
      JSON.stringify([{ jsonrpc: "2.0", id: 4, method: "ping" }]),
      JSON.stringify({ jsonrpc: "2.0", id: 5, method: "ping" }),
    ]);
    assert.equal(replies.length, 6);
    // A batch may be answered on a worker, so replies are matched by id, not by position.
    const byId = Object.fromEntries(replies.filter((reply) => reply.id !== null).map((reply) => [reply.id, reply]));
    assert.deepEqual(replies.filter((reply) => reply.id === null).map((reply) => reply.error.code).sort(), [-32600, -32700]);
    assert.equal(byId[1].result.protocolVersion, "2025-11-25");
    assert.equal(byId[2].error.code, -32600);
    assert.equal(byId[3].error.code, -32601);
    assert.deepEqual(byId[5], { jsonrpc: "2.0", id: 5, result: {} });
  });

  await check("stdio: protocol 2025-03-26 takes batches and 2024-11-05 is answered as asked", async () => {
    const batch = await rawStdio([
      JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "raw", version: "0" } } }),
      JSON.stringify([
        { jsonrpc: "2.0", method: "notifications/initialized" },
        { jsonrpc: "2.0", id: 2, method: "ping" },
        { jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "add", arguments: { a: 1, b: 2 } } },
      ]),
    ]);
    assert.equal(batch[0].result.protocolVersion, "2025-03-26");
    assert.deepEqual(batch[1].map((reply) => reply.id), [2, 3]);
    assert.equal(batch[1][1].result.content[0].text, '{"sum":3}');
    const old = await rawStdio([
      JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "raw", version: "0" } } }),
      JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "add", arguments: { a: "x" } } }),
    ]);
    assert.equal(old[0].result.protocolVersion, "2024-11-05");
    assert.equal(old[1].error.code, -32602, "before 2025-11-25 a bad argument is a protocol error");
  });
}

// Sends lines to a fresh stdio server, closes its input and collects every reply line.
function rawStdio(lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(args.server, [], { stdio: ["pipe", "pipe", "inherit"] });
    const replies = [];
    createInterface({ input: child.stdout }).on("line", (line) => replies.push(JSON.parse(line)));
    child.on("error", reject);
    child.on("close", (code) => (code === 0 ? resolve(replies) : reject(new Error(`server exit ${code}`))));
    child.stdin.end(lines.join("\n") + "\n");
  });
}

// --- Streamable HTTP -----------------------------------------------------------------------------

function startHttpServer(extra = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(args.server, ["--http", "--port", "0", ...extra], { stdio: ["ignore", "pipe", "inherit"] });
    child.on("error", reject);
    createInterface({ input: child.stdout }).once("line", (line) => {
      const port = Number(line.replace(/^PORT /, ""));
      resolve({ child, port, url: new URL(`http://127.0.0.1:${port}/mcp`) });
    });
  });
}

function stopHttpServer(server) {
  return new Promise((resolve) => {
    server.child.on("close", (code, signal) => resolve({ code, signal }));
    server.child.kill("SIGTERM");
  });
}

const initializeBody = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "raw", version: "0" } } });

async function runHttp() {
  const server = await startHttpServer(["--max-body", "65536"]);
  try {
    const transport = new StreamableHTTPClientTransport(server.url);
    const client = new Client({ name: "conformance", version: "1.0.0" });
    await client.connect(transport);
    await check("http: initialize issues a 128-bit session id", async () => {
      assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    });
    await checkSession(client, "http");

    const other = new Client({ name: "conformance-2", version: "1.0.0" });
    const otherTransport = new StreamableHTTPClientTransport(server.url);
    await other.connect(otherTransport);
    await check("http: two clients get two sessions", async () => assert.notEqual(otherTransport.sessionId, transport.sessionId));
    await checkConcurrency(client, other);
    await other.close();

    await check("http: malformed JSON is a 400 parse error and the session still works", async () => {
      const reply = await rawHttp(server.port, { headers: { "mcp-session-id": transport.sessionId }, body: "{oops" });
      assert.equal(reply.status, 400);
      assert.equal(JSON.parse(reply.body).error.code, -32700);
      assert.deepEqual(await client.ping(), {});
    });

    await check("http: replies as JSON when the client accepts only JSON", async () => {
      const reply = await rawHttp(server.port, { headers: { accept: "application/json", "mcp-session-id": transport.sessionId }, body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "ping" }) });
      assert.equal(reply.status, 200);
      assert.match(reply.headers["content-type"], /^application\/json/);
      assert.deepEqual(JSON.parse(reply.body), { jsonrpc: "2.0", id: 9, result: {} });
    });

    await check("http: an oversized body is refused with 413", async () => {
      const reply = await rawHttp(server.port, { headers: { "mcp-session-id": transport.sessionId }, body: JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "echo", arguments: { text: "x".repeat(70000) } } }) });
      assert.equal(reply.status, 413);
    });

    await check("http: a foreign Host is refused (421) and a foreign Origin too (403)", async () => {
      assert.equal((await rawHttp(server.port, { headers: { host: "evil.example:" + server.port }, body: initializeBody })).status, 421);
      assert.equal((await rawHttp(server.port, { headers: { origin: "http://evil.example" }, body: initializeBody })).status, 403);
      const local = await rawHttp(server.port, { headers: { host: "localhost:" + server.port, origin: "http://localhost:" + server.port }, body: initializeBody });
      assert.equal(local.status, 200);
    });

    await check("http: an unknown session id gets 404; a missing one 400", async () => {
      const ping = JSON.stringify({ jsonrpc: "2.0", id: 3, method: "ping" });
      assert.equal((await rawHttp(server.port, { headers: { "mcp-session-id": "0".repeat(32) }, body: ping })).status, 404);
      assert.equal((await rawHttp(server.port, { body: ping })).status, 400);
    });

    await check("http: GET /mcp is 405, /health answers ok", async () => {
      assert.equal((await rawHttp(server.port, { method: "GET", headers: { "mcp-session-id": transport.sessionId } })).status, 405);
      const health = await rawHttp(server.port, { method: "GET", path: "/health" });
      assert.equal(health.status, 200);
      assert.deepEqual(JSON.parse(health.body), { status: "ok" });
    });

    await check("http: DELETE ends the session; its id then gets 404", async () => {
      const id = transport.sessionId;
      await transport.terminateSession();
      const reply = await rawHttp(server.port, { headers: { "mcp-session-id": id }, body: JSON.stringify({ jsonrpc: "2.0", id: 4, method: "ping" }) });
      assert.equal(reply.status, 404);
    });
    await client.close();
  } finally {
    const { code, signal } = await stopHttpServer(server);
    await check("http: SIGTERM stops the server cleanly", async () => assert.deepEqual({ code, signal }, { code: 0, signal: null }));
  }

  const guarded = await startHttpServer(["--auth"]);
  try {
    await check("http: with a verifier, a session belongs to the caller that opened it", async () => {
      const alice = new StreamableHTTPClientTransport(guarded.url, { requestInit: { headers: { authorization: "Bearer token-alice" } } });
      const client = new Client({ name: "alice", version: "1.0.0" });
      await client.connect(alice);
      const { structuredContent } = await client.callTool({ name: "whoami", arguments: {} });
      assert.equal(structuredContent.caller, "alice");
      const ping = JSON.stringify({ jsonrpc: "2.0", id: 5, method: "ping" });
      const asBob = await rawHttp(guarded.port, { headers: { authorization: "Bearer token-bob", "mcp-session-id": alice.sessionId }, body: ping });
      assert.equal(asBob.status, 404);
      assert.equal((await rawHttp(guarded.port, { headers: { "mcp-session-id": alice.sessionId }, body: ping })).status, 401);
      assert.equal((await rawHttp(guarded.port, { headers: { authorization: "Bearer forged", "mcp-session-id": alice.sessionId }, body: ping })).status, 403);
      assert.deepEqual(await client.ping(), {});
      await client.close();
    });
  } finally {
    await stopHttpServer(guarded);
  }
}

try {
  if (args.transport === "stdio") await runStdio();
  else if (args.transport === "http") await runHttp();
  else throw new Error("--transport must be stdio or http");
} catch (error) {
  fail("setup", error);
}
finish();
