// End to end: tovik-server over Streamable HTTP behind its authentication, driven by the official
// TypeScript MCP client — first with API keys, then with tokens of a loopback OpenID Connect issuer
// whose RSA key is generated for this run, and last with an issuer whose key set is down and then
// hangs.
//   node server_auth_e2e.mjs --server <tovik-server> --ingest <tovik-ingest>
//                            --sample <examples/sample-project> --node-modules <dir>
// Exit 0 when every check passes, 1 on a failure, 77 (skip) when the client package is absent.

import { spawnSync } from "node:child_process";
import { generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

import {
  isolatedEnv, listenOnLoopback, loadSdk, makeChecker, parseArgs, rawHttp, scaledMs, startHttpServerProcess,
  stopHttpServerProcess, textOf,
} from "../../support/mcp_testkit.mjs";

const args = parseArgs();
for (const path of ["server", "ingest", "sample"]) args[path] = resolve(args[path]);
const { Client, StreamableHTTPClientTransport } = loadSdk(args["node-modules"]);
const { check, fail, finish } = makeChecker();

const PROJECT = "larkspur";
const AUDIENCE = "api://tovik-e2e";
const MISSING = '{"error": "missing_bearer_token"}';
const INVALID = '{"error": "invalid_token"}';
const ADMIN_REFUSAL = "setting default_project requires an admin credential (tovik.admin).";

const work = mkdtempSync(join(tmpdir(), "tovik-auth-e2e-"));
const baseEnv = isolatedEnv(work);

function startServer(env) {
  return startHttpServerProcess(args.server, ["--project", PROJECT, "--env", "dev", "--http", "--port", "0"], { cwd: work, env });
}

async function connect(port, token) {
  const client = new Client({ name: "auth-e2e", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return { client, transport };
}

const initialize = JSON.stringify({
  jsonrpc: "2.0", id: 1, method: "initialize",
  params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "raw", version: "0" } },
});

// Checks both credential kinds share: the refusals on the wire, what a reader and an
// administrator may do, and sessions that belong to the credential that opened them.
async function checkCredentials(kind, server, reader, admin, rejected) {
  await check(`${kind}: no token 401, a rejected token 403, exact bodies, /health open`, async () => {
    const none = await rawHttp(server.port, { body: initialize });
    assert.deepEqual([none.status, none.body, none.headers["content-type"]], [401, MISSING, "application/json"]);
    assert.equal(none.headers["www-authenticate"], undefined);
    const wrong = await rawHttp(server.port, { headers: { authorization: `Bearer ${rejected}` }, body: initialize });
    assert.deepEqual([wrong.status, wrong.body], [403, INVALID]);
    const basic = await rawHttp(server.port, { headers: { authorization: `Basic ${reader}` }, body: initialize });
    assert.equal(basic.status, 401);
    assert.equal((await rawHttp(server.port, { method: "GET", path: "/health" })).status, 200);
  });

  const asReader = await connect(server.port, reader);
  await check(`${kind}: a reader queries, but a write tool is refused`, async () => {
    const result = await asReader.client.callTool({ name: "query_specs", arguments: { question: "discount code", k: 3 } });
    assert.notEqual(result.isError, true, textOf(result));
    assert.ok(result.structuredContent.hits.length > 0);
    const write = await asReader.client.callTool({ name: "default_project", arguments: { project: "Bad_Slug" } });
    assert.equal(write.structuredContent.error, ADMIN_REFUSAL);
  });

  const asAdmin = await connect(server.port, admin);
  await check(`${kind}: an administrator passes the admin check`, async () => {
    const write = await asAdmin.client.callTool({ name: "default_project", arguments: { project: "Bad_Slug" } });
    assert.match(write.structuredContent.error, /^Invalid project slug 'Bad_Slug'/);
  });

  await check(`${kind}: a session is unknown to every other credential`, async () => {
    const ping = JSON.stringify({ jsonrpc: "2.0", id: 9, method: "ping" });
    const stolen = await rawHttp(server.port, {
      headers: { authorization: `Bearer ${admin}`, "mcp-session-id": asReader.transport.sessionId }, body: ping,
    });
    assert.equal(stolen.status, 404);
    const anonymous = await rawHttp(server.port, { headers: { "mcp-session-id": asReader.transport.sessionId }, body: ping });
    assert.equal(anonymous.status, 401);
    assert.deepEqual(await asReader.client.ping(), {});
  });
  await asReader.client.close();
  await asAdmin.client.close();
}

async function runApiKeys() {
  const reader = `tv_${randomBytes(24).toString("base64url")}`;
  const admin = `tv_${randomBytes(24).toString("base64url")}`;
  const server = await startServer({ ...baseEnv, TOVIK_API_KEYS: reader, TOVIK_ADMIN_API_KEYS: admin });
  try {
    await checkCredentials("api-key", server, reader, admin, `${reader}x`);
    await check("api-key: no key appears in the server's log", async () => {
      const log = server.log.join("\n");
      assert.ok(!log.includes(reader) && !log.includes(admin));
      assert.match(log, /HTTP auth: API keys \(1 read, 1 admin\)\./);
    });
  } finally {
    await stopHttpServerProcess(server);
  }
}

// --- a loopback OpenID Connect issuer ------------------------------------------------------------

const b64url = (value) => Buffer.from(typeof value === "string" ? value : JSON.stringify(value)).toString("base64url");

// The key set answers as `keys` says: "serve", "fail" (503), or "hang" (held until release()).
// `held` counts the key set requests held so far, `hanging` those still open; `arrived` resolves
// when the first is held.
function startIssuer() {
  const { publicKey, privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const jwk = { ...publicKey.export({ format: "jwk" }), kid: "e2e-rsa", use: "sig", alg: "RS256" };
  const state = { keys: "serve", held: 0, hanging: 0, releases: [] };
  let arrived = () => {};
  state.arrived = new Promise((done) => { arrived = done; });
  state.release = () => { state.keys = "serve"; for (const release of state.releases.splice(0)) release(); };
  const server = http.createServer((request, response) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    const documents = {
      "/.well-known/openid-configuration": { issuer: base, jwks_uri: `${base}/jwks` },
      "/jwks": { keys: [jwk] },
    };
    const answer = () => {
      const document = documents[request.url];
      response.writeHead(document ? 200 : 404, { "content-type": "application/json" });
      response.end(JSON.stringify(document ?? {}));
    };
    if (request.url === "/jwks" && state.keys === "fail") {
      response.writeHead(503);
      response.end();
    } else if (request.url === "/jwks" && state.keys === "hang") {
      state.held += 1;
      state.hanging += 1;
      response.on("close", () => { state.hanging -= 1; });
      state.releases.push(answer);
      arrived();
    } else {
      answer();
    }
  });
  return listenOnLoopback(server).then((port) => {
    const issuer = `http://127.0.0.1:${port}`;
    const token = (claims) => {
      const input = `${b64url({ alg: "RS256", kid: "e2e-rsa", typ: "JWT" })}.${b64url(claims)}`;
      return `${input}.${sign("sha256", Buffer.from(input), privateKey).toString("base64url")}`;
    };
    return Object.assign(state, { server, issuer, token });
  });
}

async function runOidc() {
  const issuer = await startIssuer();
  const now = Math.floor(Date.now() / 1000);
  const claims = (extra) => ({ iss: issuer.issuer, aud: AUDIENCE, sub: "user-1", iat: now, exp: now + 600, ...extra });
  const server = await startServer({
    ...baseEnv, TOVIK_AUTH_MODE: "oidc", TOVIK_OIDC_ISSUER: issuer.issuer, TOVIK_OIDC_AUDIENCE: AUDIENCE,
    TOVIK_OIDC_ADMIN_ROLE: "tovik-admin",
  });
  try {
    const reader = issuer.token(claims({ roles: ["reader"] }));
    const admin = issuer.token(claims({ sub: "user-2", roles: ["reader", "tovik-admin"] }));
    const expired = issuer.token(claims({ exp: now - 5 }));
    await checkCredentials("oidc", server, reader, admin, expired);
    await check("oidc: a token for another audience or issuer is refused and logged without its text", async () => {
      for (const token of [issuer.token(claims({ aud: "api://other" })), issuer.token(claims({ iss: `${issuer.issuer}/` }))]) {
        const reply = await rawHttp(server.port, { headers: { authorization: `Bearer ${token}` }, body: initialize });
        assert.equal(reply.status, 403);
      }
      const log = server.log.join("\n");
      assert.match(log, /INFO tovik\.auth\.verifiers: OIDC token rejected: token has expired/);
      assert.ok(!log.includes(expired.split(".")[2]));
    });
  } finally {
    await stopHttpServerProcess(server);
    issuer.server.close();
  }
}

// A key set that is down at start-up and then hangs: the server starts, and while a fetch of the
// key set hangs, tokens are refused at once and /health is answered; once the key set answers,
// tokens are accepted.
async function runOidcKeySetOutage() {
  const issuer = await startIssuer();
  issuer.keys = "fail";
  const now = Math.floor(Date.now() / 1000);
  const token = issuer.token({ iss: issuer.issuer, aud: AUDIENCE, sub: "user-3", iat: now, exp: now + 600 });
  const withToken = () => rawHttp(server.port, { headers: { authorization: `Bearer ${token}` }, body: initialize });
  const server = await startServer({
    ...baseEnv, TOVIK_AUTH_MODE: "oidc", TOVIK_OIDC_ISSUER: issuer.issuer, TOVIK_OIDC_AUDIENCE: AUDIENCE,
  });
  try {
    await check("oidc: a key set down at start-up is logged, and the server serves", async () => {
      assert.match(server.log.join("\n"), /WARNING tovik\.auth\.verifiers: OIDC key set could not be fetched \(.*HTTP 503\)/);
      assert.equal((await rawHttp(server.port, { method: "GET", path: "/health" })).status, 200);
    });
    await check("oidc: while a key set fetch hangs, tokens are refused at once and /health is answered", async () => {
      issuer.keys = "hang";
      // Tokens are refused until a fetch is due again; one of them (or the retry timer) starts it,
      // and it hangs.
      const until = Date.now() + scaledMs(60_000);
      while (issuer.held === 0) {
        assert.ok(Date.now() < until, `no fetch of the key set within ${scaledMs(60_000) / 1000} s`);
        const reply = withToken();
        reply.catch(() => {});
        const outcome = await Promise.race([issuer.arrived.then(() => "held"), reply.then((answered) => answered.status)]);
        if (outcome !== "held") assert.equal(outcome, 403);
        if (issuer.held === 0) await new Promise((done) => setTimeout(done, 100));
      }
      const replies = await Promise.all([
        ...Array.from({ length: 8 }, withToken),
        rawHttp(server.port, { method: "GET", path: "/health" }),
      ]);
      assert.deepEqual(replies.map((reply) => reply.status), [...Array(8).fill(403), 200]);
      assert.deepEqual([issuer.held, issuer.hanging], [1, 1], "the requests were answered while the one fetch still hung");
    });
    await check("oidc: once the key set answers, the token is accepted", async () => {
      issuer.release();
      const until = Date.now() + scaledMs(60_000);
      for (;;) {
        assert.ok(Date.now() < until, `the token was still refused ${scaledMs(60_000) / 1000} s after the key set answered`);
        const reply = await withToken();
        if (reply.status === 200) break;
        assert.equal(reply.status, 403);
        await new Promise((done) => setTimeout(done, 100));
      }
    });
  } finally {
    issuer.release();
    await stopHttpServerProcess(server);
    issuer.server.close();
  }
}

try {
  const run = spawnSync(args.ingest, ["specs", "--path", join(args.sample, "specs"), "--project", PROJECT, "--env", "dev"], {
    cwd: work, env: baseEnv, encoding: "utf8", timeout: scaledMs(300_000),
  });
  if (run.status !== 0) throw new Error(`tovik-ingest specs exited ${run.status}\n${run.stdout}\n${run.stderr}`);
  await runApiKeys();
  await runOidc();
  await runOidcKeySetOutage();
} catch (error) {
  fail("setup", error);
} finally {
  rmSync(work, { recursive: true, force: true });
}
finish();
