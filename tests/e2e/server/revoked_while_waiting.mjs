// A call that waits for its turn runs on the grants in force when its turn comes: the real
// tovik-server over HTTP with grants on (the grant table on the storage emulator). A key's call
// waits in its session behind a body the same key sends slowly; its grant row is disabled, and once
// the server refuses the key's new calls, the waiting call's turn comes. It must be refused too,
// never answered with the project's data: a disabled row stops counting within the bound the docs
// state, however long a call it let in waits.
//   node revoked_while_waiting.mjs --server <tovik-server> --ingest <tovik-ingest> --authz <tovik-authz>
//                                  --sample <examples/sample-project> --node-modules <dir>

import { spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import {
  isolatedEnv, parseArgs, placedPost, scaledMs, startAzurite, startHttpServerProcess, stopHttpServerProcess,
} from "../../support/mcp_testkit.mjs";

const args = parseArgs();
for (const path of ["server", "ingest", "authz", "sample"]) args[path] = resolve(args[path]);
if (!existsSync(join(args["node-modules"], ".bin", "azurite-table"))) {
  console.log("SKIP: azurite is not installed (run scripts/setup)");
  process.exit(77);
}

const PROJECT = "probe";
// A hang, not a slow machine.
const BOUND_MS = scaledMs(120_000);
// The slow body: long enough to outlast a reload of the grants, sent just faster than a body must
// come (64 KB/s), so that the server keeps reading it until the rest is sent at once.
const SLOW_BODY_BYTES = 3_000_000;
const SLOW_BYTES_PER_MS = 100;

const work = mkdtempSync(join(tmpdir(), "tovik-revoked-while-waiting-"));
const env = isolatedEnv(work);
const account = "tovikwait";
const accountKey = randomBytes(32).toString("base64");
const key = `tv_${randomBytes(24).toString("hex")}`;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const headersOf = (session) => ({ authorization: `Bearer ${key}`, accept: "application/json", ...(session ? { "mcp-session-id": session } : {}) });

function run(program, programArgs, runEnv, input) {
  const result = spawnSync(program, programArgs, { cwd: work, env: runEnv, encoding: "utf8", input, timeout: scaledMs(300_000) });
  if (result.status !== 0) throw new Error(`${program} ${programArgs.join(" ")} exited ${result.status}\n${result.stderr}`);
}

function post(port, { session, body }) {
  return new Promise((done) => {
    const request = http.request({ host: "127.0.0.1", port, method: "POST", path: "/mcp", agent: false,
      headers: { "content-type": "application/json", ...headersOf(session) } }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => done({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString("utf8") }));
    });
    request.setTimeout(BOUND_MS, () => request.destroy());
    request.on("error", (error) => done({ status: 0, headers: {}, body: String(error) }));
    request.end(body);
  });
}

const initialize = JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize",
  params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "waiting", version: "0" } } });
const query = (id) => JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call",
  params: { name: "query_specs", arguments: { question: "discount code", k: 3 } } });

async function openSession(port) {
  const opened = await post(port, { body: initialize });
  const session = opened.headers["mcp-session-id"];
  if (!session) throw new Error(`initialize: ${opened.status} ${opened.body.slice(0, 200)}`);
  await post(port, { session, body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) });
  return session;
}

// "served" (hits of the project), "revoked" (the grant reaches no project), or what came instead.
function said(reply) {
  const text = reply.body;
  if (reply.status === 200 && text.includes("reaches no project")) return "revoked";
  if (reply.status === 200 && text.includes('"hits"') && !text.includes('"isError":true')) return "served";
  return `${reply.status} ${text.slice(0, 240)}`;
}

// A request into `session` whose head is in and whose body comes slowly: it holds the session's
// next place. Resolves, once the server invited its body (its place taken), to { finish(): sends
// the rest at once, answered: the status line's code }.
async function slowRequest(port, session) {
  const socket = net.connect({ port, host: "127.0.0.1" });
  socket.on("error", () => {});
  const tail = Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: 99, method: "ping" }));
  let received = "";
  let invited;
  const placed = new Promise((done) => { invited = done; });
  const answered = new Promise((done) => {
    socket.on("data", (chunk) => {
      received += chunk.toString("latin1");
      if (received.startsWith("HTTP/1.1 100 ")) {
        received = received.slice(received.indexOf("\r\n\r\n") + 4);
        invited(true);
      }
    });
    socket.on("close", () => {
      invited(false);
      done(Number(received.slice(9, 12)) || 0);
    });
  });
  socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${key}\r\n` +
    `Content-Type: application/json\r\nAccept: application/json\r\nMcp-Session-Id: ${session}\r\nConnection: close\r\n` +
    `Expect: 100-continue\r\nContent-Length: ${SLOW_BODY_BYTES}\r\n\r\n`);
  const bounded = setTimeout(() => invited(false), BOUND_MS);
  const wasInvited = await placed;
  clearTimeout(bounded);
  if (!wasInvited) {
    socket.destroy();
    throw new Error(`the slow request was not invited to send its body: ${received.slice(0, 200)}`);
  }
  const began = Date.now();
  let sent = 0;
  const padding = SLOW_BODY_BYTES - tail.length;
  const timer = setInterval(() => {
    const due = Math.min(padding, (Date.now() - began) * SLOW_BYTES_PER_MS);
    if (due > sent) socket.write(Buffer.alloc(due - sent, 0x20));
    sent = Math.max(sent, due);
  }, 100);
  return {
    finish() {
      clearInterval(timer);
      socket.write(Buffer.concat([Buffer.alloc(padding - sent, 0x20), tail]));
    },
    stop() {
      clearInterval(timer);
      socket.destroy();
    },
    answered,
  };
}

let azurite;
let server;
let slow;
let failed = false;
try {
  run(args.ingest, ["specs", "--path", join(args.sample, "specs"), "--project", PROJECT, "--env", "dev"], env);
  azurite = await startAzurite(args["node-modules"], "table", { account, key: accountKey, cwd: work });
  const tableEnv = { ...env, TOVIK_AUTHZ_CONNECTION_STRING: `DefaultEndpointsProtocol=http;AccountName=${account};` +
    `AccountKey=${accountKey};TableEndpoint=http://127.0.0.1:${azurite.port}/${account};` };
  run(args.authz, ["register-key", "--key", "-", "--projects", PROJECT, "--scope", "read"], tableEnv, key);
  server = await startHttpServerProcess(args.server, ["--project", PROJECT, "--env", "dev", "--http", "--port", "0"],
    { cwd: work, env: { ...tableEnv, TOVIK_API_KEYS: key, TOVIK_AUTHZ_ENABLED: "1", TOVIK_AUTHZ_TTL: "5" } });
  const port = server.port;

  const session = await openSession(port);
  const before = await post(port, { session, body: query(1) });
  if (said(before) !== "served") throw new Error(`before the row was disabled: ${said(before)}`);

  // The session's next place, held; then a call placed behind it, let in while the row is enabled.
  slow = await slowRequest(port, session);
  let early = null;
  let seenRefused = false;
  const behind = await placedPost(port, headersOf(session), query(2));
  const waiting = behind.send().catch((error) => ({ status: 0, headers: {}, body: String(error) })).then((reply) => {
    if (!seenRefused) early ??= reply;
    return reply;
  });
  run(args.authz, ["disable", "apikey", createHash("sha256").update(key).digest("hex")], tableEnv);

  // The server refuses the key's new calls once it has reloaded the grants.
  const other = await openSession(port);
  let refused = false;
  const until = Date.now() + BOUND_MS;
  for (let id = 10; !refused; id++) {
    if (Date.now() > until) throw new Error(`the key's new calls were still served ${BOUND_MS / 1000} s after its row was disabled`);
    const reply = await post(port, { session: other, body: query(id) });
    refused = said(reply) === "revoked";
    if (!refused && said(reply) !== "served") throw new Error(`a new call while the row was being disabled: ${said(reply)}`);
    if (!refused) await sleep(200);
  }
  seenRefused = true;
  // The waiting call must not have had its turn yet: the slow body held it (a body that came too
  // slowly for the server would have let it go early, and the case would show nothing).
  if (early) throw new Error(`the waiting call was answered before the key was refused: ${said(early)}`);
  // Only now may the waiting call take its turn.
  slow.finish();
  const answer = said(await waiting);
  if (answer !== "revoked") {
    failed = true;
    console.log(`FAIL: a call let in before its key's row was disabled ran after the server refused the key: ${answer.slice(0, 300)}`);
  } else {
    console.log("ok   a call that waited for its turn ran on the grants in force then: refused");
  }
} catch (error) {
  failed = true;
  console.log(`FAIL ${error?.stack ?? error}`);
} finally {
  slow?.stop();
  if (server) await stopHttpServerProcess(server);
  azurite?.child.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
