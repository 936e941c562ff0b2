// End to end: per-project grants. Server API keys are granted projects, scopes and zones in the grant
// table (Azure Table storage, played by the Azurite emulator on loopback with a random account key);
// through the official client each key sees and may choose only its own project, and a table over
// every tool shows that a grant for beta is refused on alpha, a grant of the specs zone is refused on
// every other zone, read grants write nothing, server settings need a server administrator,
// bindings stay inside their project's folders and organisation host, each project's DevOps export
// and code audit stay its own. Rows that grant nothing (a server admin key without one, an `enabled`
// stored as the text "false") are told they reach no project, a key made only in the table is refused
// with a hint in the log, and a disabled row stops counting without any request to the server. The
// server reads the table through a loopback stand-in that forwards every call and counts the full
// scans; the DevOps board is a loopback stand-in that records what reaches it; the DevOps exporter a
// script that mirrors one work item per project.
//   node server_grants_e2e.mjs --server <tovik-server> --ingest <tovik-ingest> --authz <tovik-authz>
//                              --sample <examples/sample-project> --node-modules <dir>

import { spawnSync } from "node:child_process";
import { createHash, createHmac, randomBytes } from "node:crypto";
import {
  cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync,
} from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

import {
  eventually, isolatedEnv, listenOnLoopback, loadSdk, makeChecker, parseArgs, placedPost, rawHttp, scaledMs,
  startAzurite, startHttpServerProcess, stopHttpServerProcess, textOf,
} from "../../support/mcp_testkit.mjs";

const args = parseArgs();
for (const path of ["server", "ingest", "authz", "sample"]) args[path] = resolve(args[path]);
const azuriteTable = join(args["node-modules"], ".bin", "azurite-table");
if (!existsSync(azuriteTable)) {
  console.log("SKIP: azurite is not installed (run scripts/setup)");
  process.exit(77);
}
const { Client, StreamableHTTPClientTransport } = loadSdk(args["node-modules"]);
const { check, fail, finish } = makeChecker();

const work = mkdtempSync(join(tmpdir(), "tovik-grants-e2e-"));
const account = "tovikgrants";
const accountKey = randomBytes(32).toString("base64");
const newKey = () => `tv_${randomBytes(24).toString("hex")}`;
const keyAlpha = newKey();
const keyBeta = newKey();
// Grants of the tool table: [projects, scope, zones].
const GRANTS = {
  alphaAdmin: ["alpha", "admin", "*"],
  betaAdmin: ["beta", "admin", "*"],
  betaRead: ["beta", "read", "*"],
  specsAdmin: ["alpha", "admin", "specs"],
  serverAdmin: ["*", "admin", "*"],
};
const keys = Object.fromEntries(Object.keys(GRANTS).map((name) => [name, newKey()]));
const PATS = { alpha: `alpha-pat-${randomBytes(8).toString("hex")}`, beta: `beta-pat-${randomBytes(8).toString("hex")}` };
// A read key whose row is disabled while the server idles; a key whose row holds `enabled` as the
// text "false"; a server admin key that has no row.
const keyQuiet = newKey();
const keyTextFalse = newKey();
const keyOrphanAdmin = newKey();
const NO_PROJECT = "your key or token reaches no project: no enabled row of the grant table grants it one " +
  "(an operator adds one with tovik-authz).";
const hashOf = (key) => createHash("sha256").update(key).digest("hex");

function run(program, programArgs, env, input) {
  const result = spawnSync(program, programArgs, { cwd: work, env, encoding: "utf8", input, timeout: scaledMs(300_000) });
  if (result.status !== 0) throw new Error(`${program} ${programArgs.join(" ")} exited ${result.status}\n${result.stderr}`);
  return result;
}

async function connect(port, token) {
  const client = new Client({ name: "grants-e2e", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { authorization: `Bearer ${token}` } },
  }));
  return client;
}

// What a caller gets from a tool: the error text of a refused or failed call, else the result.
async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const content = result.structuredContent;
  const error = content?.error ?? (result.isError ? textOf(result) : undefined);
  return { error, content };
}

// POSTs a JSON-RPC message to /mcp; resolves to { status, headers, body }.
function rawPost(port, headers, message) {
  return placedPost(port, headers, message).then((call) => call.send());
}

// A DevOps board on loopback that records every request and answers like an empty board.
function startBoard() {
  const requests = [];
  const board = http.createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => { body += chunk; });
    request.on("end", () => {
      requests.push({ method: request.method, path: request.url.split("?")[0], authorization: request.headers.authorization });
      const answer = request.method === "GET" && request.url.includes("/comments") ? { comments: [] }
        : request.method === "GET" ? { id: 1, rev: 1, fields: { "System.State": "New" } }
          : request.url.includes("/wiql") ? { workItemRelations: [] } : { id: 77, rev: 2 };
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify(answer));
    });
  });
  return listenOnLoopback(board).then((port) => ({ board, requests, port }));
}

const basic = (pat) => `Basic ${Buffer.from(`:${pat}`).toString("base64")}`;

// Forwards every call to the table emulator and counts the full scans that start.
function startTableProxy(tablePort) {
  const scans = { started: 0 };
  const proxy = http.createServer((request, response) => {
    if (request.method === "GET" && request.url.split("?")[0].endsWith("()")) scans.started += 1;
    const upstream = http.request({ host: "127.0.0.1", port: tablePort, method: request.method, path: request.url,
      headers: request.headers }, (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
    upstream.on("error", () => response.destroy());
    request.pipe(upstream);
  });
  return listenOnLoopback(proxy).then((port) => ({ proxy, scans, port }));
}

// Inserts an entity into the grant table as another tool would write it, signed with the account key.
function insertEntity(tablePort, entity) {
  const path = `/${account}/tovikauthz`;
  const date = new Date().toUTCString();
  const signature = createHmac("sha256", Buffer.from(accountKey, "base64"))
    .update(`POST\n\napplication/json\n${date}\n/${account}${path}`, "utf8").digest("base64");
  const body = JSON.stringify(entity);
  return new Promise((done, reject) => {
    const request = http.request({ host: "127.0.0.1", port: tablePort, method: "POST", path, headers: {
      authorization: `SharedKey ${account}:${signature}`, "x-ms-date": date, "x-ms-version": "2019-02-02",
      accept: "application/json;odata=nometadata", "content-type": "application/json", prefer: "return-no-content",
      "content-length": Buffer.byteLength(body),
    } }, (response) => {
      response.resume();
      response.on("end", () => (response.statusCode === 204 ? done() : reject(new Error(`insert: HTTP ${response.statusCode}`))));
    });
    request.on("error", reject);
    request.end(body);
  });
}

// The files a write leaves in the work folder: bindings, pending records and dotenv files.
function writtenState(persist) {
  const listing = (folder) => (existsSync(folder) ? readdirSync(folder, { recursive: true }).sort() : []);
  const text = (file) => (existsSync(file) ? readFileSync(file, "utf8") : null);
  return JSON.stringify({
    sources: text(join(persist, "sources.json")),
    writeBack: listing(join(persist, "write_back")),
    devopsWrite: listing(join(persist, "devops_write")),
    env: text(join(work, ".env")),
    homeEnv: text(join(work, "home", ".env")),
  });
}

let emulator;
let server;
let board;
let tableProxy;
try {
  const table = await startAzurite(args["node-modules"], "table", { account, key: accountKey, cwd: work });
  emulator = table.child;
  const tablePort = table.port;
  const connection = `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${accountKey};` +
    `TableEndpoint=http://127.0.0.1:${tablePort}/${account};`;
  const env = { ...isolatedEnv(work), TOVIK_AUTHZ_CONNECTION_STRING: connection };

  for (const axis of ["specs", "bugs"]) {
    for (const project of ["alpha", "beta"]) {
      run(args.ingest, [axis, "--path", join(args.sample, axis), "--project", project, "--env", "dev"], env);
    }
  }
  // Each key's grant is stored by its hash; the keys travel on standard input, never the command line.
  run(args.authz, ["register-key", "--key", "-", "--projects", "alpha", "--scope", "read"], env, keyAlpha);
  run(args.authz, ["register-key", "--key", "-", "--projects", "beta", "--scope", "read"], env, keyBeta);
  for (const [name, [projects, scope, zones]] of Object.entries(GRANTS)) {
    run(args.authz, ["register-key", "--key", "-", "--projects", projects, "--scope", scope, "--zones", zones], env, keys[name]);
  }
  run(args.authz, ["register-key", "--key", "-", "--projects", "alpha", "--scope", "read"], env, keyQuiet);
  await insertEntity(tablePort, { PartitionKey: "apikey", RowKey: hashOf(keyTextFalse), projects: "alpha", scope: "read",
    zones: "*", enabled: "false" });
  // A key made in the table alone: the server does not know it.
  const madeOnly = run(args.authz, ["add-key", "--projects", "alpha", "--scope", "read"], env).stdout.split("\n")[1].trim();
  tableProxy = await startTableProxy(tablePort);

  board = await startBoard();
  const roots = join(work, "code-roots");
  for (const folder of ["alpha/app", "beta/app", "alpha/real"]) mkdirSync(join(roots, folder), { recursive: true });
  cpSync(join(args.sample, "code", "services"), join(roots, "alpha", "app", "services"), { recursive: true });
  symlinkSync(join(roots, "alpha", "real"), join(roots, "alpha", "alias"));
  // Files beside alpha's code that mention the sample's and a planted spec's ids.
  writeFileSync(join(roots, "beta", "app", "beta_only.py"), "# US-101: beta's own checkout\n");
  writeFileSync(join(work, "server-secret.py"), "PLANT-1 = 'a server file'\n");
  // An exporter that writes where it is told, else where exporters always wrote, and notes the
  // tokens it was given.
  const exporter = join(work, "export_devops");
  writeFileSync(exporter, [
    "#!/bin/sh", "set -e",
    'out="${TOVIK_DEVOPS_MIRROR_DIR:-$TOVIK_PERSIST_DIR/devops_mirror/devops}"', 'mkdir -p "$out"',
    `env | grep '^AZURE_DEVOPS_PAT' | cut -d= -f1 | sort > '${work}/tokens-'"$TOVIK_PROJECT"`,
    `printf '%s\\n' --- "id: WI-$TOVIK_DEVOPS_EPIC_ID" "title: Board item of $TOVIK_PROJECT" "work_item_type: Feature" ` +
      `"state: Active" --- "## Description" "" "Work of $TOVIK_PROJECT only." > "$out/WI-$TOVIK_DEVOPS_EPIC_ID.md"`,
    "",
  ].join("\n"), { mode: 0o755 });
  const persist = env.TOVIK_PERSIST_DIR;
  const tenantKeys = [keyAlpha, keyBeta, keyQuiet, keyTextFalse, ...Object.values(keys)].join(",");
  server = await startHttpServerProcess(args.server, ["--project", "alpha", "--env", "dev", "--http", "--port", "0"], {
    cwd: work,
    env: {
      ...env, TOVIK_API_KEYS: tenantKeys, TOVIK_ADMIN_API_KEYS: `${keys.serverAdmin},${keyOrphanAdmin}`, TOVIK_AUTHZ_ENABLED: "1",
      TOVIK_AUTHZ_CONNECTION_STRING: connection.replace(`:${tablePort}/`, `:${tableProxy.port}/`), TOVIK_AUTHZ_TTL: "5",
      TOVIK_CODE_SOURCE_DIR: roots, TOVIK_DEVOPS_ORG: `http://127.0.0.1:${board.port}/org`, TOVIK_DEVOPS_WRITE: "direct",
      AZURE_DEVOPS_PAT_ALPHA: PATS.alpha, AZURE_DEVOPS_PAT_BETA: PATS.beta, AZURE_DEVOPS_PAT: "shared-pat",
      TOVIK_EXPORT_DEVOPS_PATH: exporter,
    },
  });

  for (const [key, own, other] of [[keyAlpha, "alpha", "beta"], [keyBeta, "beta", "alpha"]]) {
    await check(`a key granted ${own} sees and chooses only ${own}`, async () => {
      const client = await connect(server.port, key);
      const listed = (await client.callTool({ name: "list_projects", arguments: {} })).structuredContent;
      assert.deepEqual(listed.projects.map((entry) => entry.project), [own], JSON.stringify(listed));
      const refused = await client.callTool({ name: "use_project", arguments: { project: other } });
      assert.ok(refused.structuredContent?.error, JSON.stringify(refused.structuredContent));
      const chosen = (await client.callTool({ name: "use_project", arguments: { project: own } })).structuredContent;
      assert.equal(chosen.active_project, own);
      await client.close();
    });
  }

  const clients = {};
  for (const name of Object.keys(GRANTS)) clients[name] = await connect(server.port, keys[name]);
  const { alphaAdmin, betaAdmin, betaRead, specsAdmin, serverAdmin } = clients;
  // alpha's own bindings, made by alpha's administrator.
  await check("alpha's administrator binds alpha's code folder and board", async () => {
    const code = await call(alphaAdmin, "link_code", { project: "alpha", path: join(roots, "alpha", "app"), interval: 0 });
    assert.equal(code.content?.linked, "alpha::code", JSON.stringify(code));
    const devops = await call(alphaAdmin, "link_devops", {
      project: "alpha", root_id: 1201, org: `http://127.0.0.1:${board.port}/org`, project_name: "alpha-board", interval: 0,
    });
    assert.equal(devops.content?.linked, "alpha::devops", JSON.stringify(devops));
    const synced = await call(alphaAdmin, "sync_source", { project: "alpha", kind: "code" });
    assert.deepEqual(synced.content, { synced: "alpha::code", ok: true, exit_code: 0 });
  });

  // Every tool, with arguments that name alpha or act on the caller's session project, the zone it
  // touches ("graph": every zone; null: none), and whether it writes.
  const W = true;
  const TOOLS = [
    ["query_specs", { question: "discount code" }, "specs"],
    ["tovik_docs", { question: "grants" }, null],
    ["get_spec", { spec_id: "ADR-001" }, "specs"],
    ["query_code", { question: "cart totals" }, "code"],
    ["get_code", { path: "services/pricing/cart.py" }, "code"],
    ["answer", { question: "why do webhooks retry", axis: "bugs" }, "bugs"],
    ["query_bugs", { symptom: "double charge" }, "bugs"],
    ["get_bug", { bug_id: "BUG-042" }, "bugs"],
    ["query_devops", { question: "checkout" }, "devops"],
    ["list_devops", {}, "devops"],
    ["recent_devops", {}, "devops"],
    ["get_devops_item", { work_item_id: "WI-1201" }, "devops"],
    ["graph_neighbors", { node_id: "ADR-001" }, "graph"],
    ["graph_path", { from_id: "ADR-001", to_id: "BUG-057" }, "graph"],
    ["graph_subgraph", { node_id: "ADR-001" }, "graph"],
    ["get_graph_node", { node_id: "ADR-001" }, "graph"],
    ["graph_stats", {}, "graph"],
    ["audit_spec", { spec_id: "ADR-001" }, "specs"],
    ["audit_spec_behavior", { spec_id: "ADR-001" }, "specs"],
    ["audit_implemented_specs", {}, "specs"],
    ["list_runtime_config", {}, null],
    ["set_runtime_config", { key: "TOVIK_WRAP_UNTRUSTED", value: "false" }, null, W],
    ["propose_memory", { axis: "bug_memory", doc_id: "P-1", title: "t", body: "a finding" }, "bugs", W],
    ["tovik_info", {}, null],
    ["flush_axis", { axis: "bugs" }, "bugs", W],
    ["rollback_zone", { zone: "bugs" }, "bugs", W],
    ["list_projects", {}, null],
    ["use_project", { project: "alpha" }, null],
    ["use_environment", { environment: "dev" }, null],
    ["default_project", { project: "alpha" }, null, W],
    ["link_devops", { project: "alpha", root_id: 7, interval: 0 }, "devops", W],
    ["link_source", { project: "alpha", kind: "code", config: { path: join(roots, "alpha", "real") } }, "code", W],
    ["link_code", { project: "alpha", path: join(roots, "alpha", "real") }, "code", W],
    ["devops_add_comment", { work_item_id: "1201", text: "x", confirm: true }, "devops", W],
    ["devops_update_state", { work_item_id: "1201", new_state: "Done", confirm: true }, "devops", W],
    ["devops_create_task", { parent_id: "1201", title: "t", confirm: true }, "devops", W],
    ["list_sources", {}, null],
    ["unlink_source", { project: "alpha", kind: "devops" }, "devops", W],
    ["sync_source", { project: "alpha", kind: "code" }, "code", W],
    ["ingest_document", { text: "a note", axis: "bugs" }, "bugs", W],
    ["ingest_path", { path: ".", axis: "bugs" }, "bugs", W],
  ];
  const names = (args) => args.project === "alpha";

  await check("the table covers every tool the server lists", async () => {
    const listed = (await alphaAdmin.listTools()).tools.map((tool) => tool.name).sort();
    assert.deepEqual(TOOLS.map(([name]) => name).sort(), listed);
  });

  await check("a grant of the specs zone is refused on every other zone, and works on specs", async () => {
    for (const [name, args, zone] of TOOLS) {
      if (zone === null || name === "ingest_path") continue;
      const { error } = await call(specsAdmin, name, args);
      const zoneRefusal = zone === "graph"
        ? "the graph links items of every axis and needs every zone; your grant covers ['specs']."
        : `zone '${zone}' is not in your grant.`;
      if (zone === "specs") assert.ok(!/zone|needs every zone/.test(error ?? ""), `${name}: ${error}`);
      else assert.equal(error, zoneRefusal, name);
    }
    const expanded = await call(specsAdmin, "query_specs", { question: "discount code", expand_graph: true });
    assert.match(expanded.error, /needs every zone/);
    assert.deepEqual((await call(specsAdmin, "list_sources")).content.sources, []);
    assert.match((await call(specsAdmin, "tovik_info")).content.graph.error, /needs every zone/);
    const written = await call(specsAdmin, "ingest_document", { text: "specs are in reach", axis: "specs", doc_id: "NOTE-1" });
    assert.equal(written.content?.ingested, "NOTE-1", JSON.stringify(written));
  });

  await check("read grants write nothing through any tool", async () => {
    const before = writtenState(persist);
    const boardCalls = board.requests.length;
    for (const [name, args, , writes] of TOOLS) {
      if (!writes) continue;
      const { error } = await call(betaRead, name, names(args) ? { ...args, project: "beta" } : args);
      assert.match(error ?? "", /requires (an admin credential|write access)/, name);
    }
    assert.equal(writtenState(persist), before);
    assert.equal(board.requests.length, boardCalls);
    const bug = await call(betaRead, "get_bug", { bug_id: "BUG-042" });
    assert.equal(bug.content?.match, "exact");
  });

  await check("ingest_path on this loopback server says that the caller's grant is why it is refused", async () => {
    const why = "ingest_path is available on local servers only (stdio or loopback HTTP); run `tovik-ingest` on the " +
      "machine that holds the files. This server is local, but your call carries a grant of the grant table " +
      "(TOVIK_AUTHZ_ENABLED), and a granted caller never reaches the server's own disk, an admin grant included.";
    for (const client of [alphaAdmin, serverAdmin]) {
      assert.equal((await call(client, "ingest_path", { path: ".", axis: "bugs" })).error, why);
    }
  });

  await check("a grant for beta is refused on alpha, and its writes reach only beta", async () => {
    assert.match((await call(betaAdmin, "use_project", { project: "alpha" })).error, /access denied to project 'alpha'/);
    const before = writtenState(persist);
    for (const [name, args] of TOOLS) {
      if (!names(args)) continue;
      const { error } = await call(betaAdmin, name, args);
      assert.match(error ?? "", /project 'alpha' is not in your grant|access denied to project 'alpha'|server administrator/, name);
    }
    assert.equal(writtenState(persist), before);
    // Tools of the session act on beta: alpha's bugs and board stay as they were.
    const boardCalls = board.requests.length;
    for (const [name, args, , writes] of TOOLS) {
      if (names(args) || name === "ingest_path") continue;
      const { error, content } = await call(betaAdmin, name, args);
      for (const key of ["project", "active_project"]) {
        if (content && key in content) assert.equal(content[key], "beta", `${name}: ${JSON.stringify(content)}`);
      }
      if (name.startsWith("devops_")) assert.match(error, /project 'beta' has no DevOps board binding/, name);
      if (writes && name === "flush_axis") assert.equal(content?.flushed, "bugs");
    }
    assert.equal(board.requests.length, boardCalls);
    assert.equal((await call(alphaAdmin, "get_bug", { bug_id: "BUG-042" })).content?.match, "exact");
  });

  await check("writes sent right after use_project of a project the key may not use are refused, naming it", async () => {
    const headers = { authorization: `Bearer ${keys.alphaAdmin}`, accept: "application/json" };
    const opened = await rawPost(server.port, headers, { jsonrpc: "2.0", id: 0, method: "initialize",
      params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "grants-order", version: "1" } } });
    assert.equal(opened.status, 200, opened.body);
    headers["mcp-session-id"] = opened.headers["mcp-session-id"];
    const tool = (id, name, args) => ({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
    const lost = "GRANT-ORDER-LOST";
    // Each call has its place before the next is sent; the first call's body comes last, so the
    // others wait behind it in the order sent.
    const placed = [];
    for (const message of [tool(1, "get_spec", { spec_id: "US-101" }), tool(2, "use_project", { project: "beta" }),
      tool(3, "flush_axis", { axis: "specs" }), tool(4, "ingest_document", { text: `# ${lost}\n\nLost.\n`, doc_id: lost })]) {
      placed.push(await placedPost(server.port, headers, message));
    }
    const later = placed.slice(1).map((call) => call.send());
    const answers = [placed[0].send(), ...later];
    const [, denied, flushed, ingested] = (await Promise.all(answers)).map((answer) => JSON.parse(answer.body).result);
    assert.match(textOf(denied), /access denied to project 'beta'/);
    for (const held of [flushed, ingested]) {
      assert.equal(held.isError, true, JSON.stringify(held));
      assert.match(textOf(held), /not run: use_project failed: access denied to project 'beta'/);
    }
    assert.equal((await call(alphaAdmin, "get_spec", { spec_id: "US-101" })).content?.match, "exact", "alpha's specs stay");
    assert.notEqual((await call(alphaAdmin, "get_spec", { spec_id: lost })).content?.match, "exact", "nothing was ingested");
  });

  await check("a flush sent behind a scope change that failed in any way is refused, naming it", async () => {
    const tool = (id, name, args) => ({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
    const open = async (protocolVersion) => {
      const headers = { authorization: `Bearer ${keys.alphaAdmin}`, accept: "application/json" };
      const opened = await rawPost(server.port, headers, { jsonrpc: "2.0", id: 0, method: "initialize",
        params: { protocolVersion, capabilities: {}, clientInfo: { name: "grants-order", version: "1" } } });
      assert.equal(opened.status, 200, opened.body);
      headers["mcp-session-id"] = opened.headers["mcp-session-id"];
      return headers;
    };
    const flush = tool(9, "flush_axis", { axis: "specs" });
    const heldBack = (answer, why, name) => {
      const result = JSON.parse(answer.body).result;
      assert.equal(result?.isError, true, `${name}: ${answer.body}`);
      assert.match(textOf(result), why, name);
    };
    const toQa = (id) => tool(id, "use_environment", { environment: "qa" });
    // The scope change first, the flush placed behind it before its body is sent.
    const cases = [
      ["an id an earlier element of its batch answered", "2025-03-26",
        [{ jsonrpc: "2.0", id: 5, method: "ping" }, tool(5, "use_project", { project: "beta" })],
        /not run: use_project failed: access denied to project 'beta'/],
      ["a fractional id", "2025-11-25", toQa(1.5), /not run: use_environment failed: Invalid Request: "id" must be/],
      ["an id too long", "2025-11-25", toQa("x".repeat(300)), /not run: use_environment failed: .* is longer than/],
      ["a batch its session takes none of", "2025-11-25", [toQa(1)],
        /not run: use_environment failed: .*batches are not supported/],
    ];
    for (const [name, protocol, change, why] of cases) {
      const headers = await open(protocol);
      const first = await placedPost(server.port, headers, change);
      const behind = await placedPost(server.port, headers, flush);
      await first.send();
      heldBack(await behind.send(), why, name);
      assert.equal((await rawHttp(server.port, { method: "DELETE", headers })).status, 200);
    }
    // A scope change held back fails too: a call placed behind it once the first failure was
    // answered is held back as well.
    const headers = await open("2025-11-25");
    const denied = await placedPost(server.port, headers, tool(1, "use_project", { project: "beta" }));
    const waiting = await placedPost(server.port, headers, toQa(2));
    assert.match(textOf(JSON.parse((await denied.send()).body).result), /access denied to project 'beta'/);
    const behind = (await placedPost(server.port, headers, flush)).send();
    const [moved, flushed] = await Promise.all([waiting.send(), behind]);
    heldBack(moved, /not run: use_project failed: access denied/, "use_environment");
    heldBack(flushed, /not run: use_project failed: access denied/, "flush_axis");
    assert.equal((await rawHttp(server.port, { method: "DELETE", headers })).status, 200);
    const kept = await call(alphaAdmin, "get_spec", { spec_id: "US-101" });
    assert.equal(kept.content?.match, "exact", "alpha's specs stay");
  });

  await check("each project writes to its own board with its own token", async () => {
    const from = board.requests.length;
    const alpha = await call(alphaAdmin, "devops_add_comment", { work_item_id: "1201", text: "alpha note", confirm: true });
    assert.equal(alpha.content?.applied, true, JSON.stringify(alpha));
    const beta = await call(betaAdmin, "link_devops", {
      project: "beta", root_id: 5, org: `http://127.0.0.1:${board.port}/org`, project_name: "beta-board", interval: 0,
    });
    assert.equal(beta.content?.linked, "beta::devops");
    assert.equal((await call(betaAdmin, "devops_add_comment", { work_item_id: "5", text: "beta note", confirm: true })).content?.applied, true);
    const seen = board.requests.slice(from).map((r) => [r.path.split("/").slice(0, 3).join("/"), r.authorization]);
    const expected = (prefix, pat) => [prefix, basic(pat)];
    assert.ok(seen.length >= 4, JSON.stringify(seen));
    for (const entry of seen) {
      assert.ok([expected("/org/alpha-board", PATS.alpha), expected("/org/beta-board", PATS.beta)]
        .some((want) => JSON.stringify(want) === JSON.stringify(entry)), JSON.stringify(entry));
    }
    assert.ok(seen.some(([prefix]) => prefix === "/org/beta-board"));
  });

  await check("each project's DevOps export is its own, made with its own token only", async () => {
    for (const [client, project] of [[alphaAdmin, "alpha"], [betaAdmin, "beta"]]) {
      const synced = await call(client, "sync_source", { project, kind: "devops" });
      assert.deepEqual(synced.content, { synced: `${project}::devops`, ok: true, exit_code: 0 }, JSON.stringify(synced));
      // Not the shared token either: that one is the server's own, for its board writes.
      assert.equal(readFileSync(join(work, `tokens-${project}`), "utf8"), `AZURE_DEVOPS_PAT_${project.toUpperCase()}\n`);
    }
    for (const [key, own] of [[keyAlpha, "WI-1201"], [keyBeta, "WI-5"]]) {
      const reader = await connect(server.port, key);
      const listed = (await call(reader, "list_devops")).content;
      assert.deepEqual(listed.items.map((item) => item.id), [own], JSON.stringify(listed));
      await reader.close();
    }
  });

  await check("the audit tools read only the caller's project's code", async () => {
    const reader = await connect(server.port, keyAlpha);
    const paths = (report) => report.issues.flatMap((issue) => Object.values(issue.details).flat());
    const sweep = (await call(reader, "audit_implemented_specs")).content;
    assert.ok(sweep.total_audited > 0, JSON.stringify(sweep));
    for (const report of sweep.reports) {
      for (const path of paths(report)) assert.doesNotMatch(path, /beta|code-roots/, JSON.stringify(report));
    }
    const story = sweep.reports.find((report) => report.spec_id === "US-101");
    const under = story.issues.find((issue) => issue.type === "coverage_under");
    assert.ok(under?.details.under_claimed.includes("app/services/pricing/cart.py"), JSON.stringify(story));
    // A planted spec whose declared files lie outside alpha's folders learns nothing about them.
    const declared = [join(work, "server-secret.py"), "server-secret.py", "../server-secret.py",
      "code-roots/beta/app/beta_only.py", "../beta/app/beta_only.py"];
    const planted = await call(alphaAdmin, "ingest_document", {
      axis: "specs", doc_id: "PLANT-1", text: "# PLANT-1\n\nA planted story.",
      metadata: { kind: "story", lifecycle: "implemented", related_files: declared, template_compliance: "full" },
    });
    assert.equal(planted.content?.ingested, "PLANT-1", JSON.stringify(planted));
    const report = (await call(reader, "audit_spec", { spec_id: "PLANT-1" })).content;
    assert.deepEqual(report.issues.map((issue) => issue.type), ["status"], JSON.stringify(report));
    assert.deepEqual(report.issues[0].details, { declared, missing: declared });
    await reader.close();
  });

  await check("server settings need a server administrator, not a project grant", async () => {
    const refused = await call(alphaAdmin, "set_runtime_config", { key: "TOVIK_WRAP_UNTRUSTED", value: "false" });
    assert.match(refused.error, /requires a server administrator \(a key of TOVIK_ADMIN_API_KEYS\)/);
    assert.match((await call(alphaAdmin, "default_project", { project: "beta" })).error, /server administrator/);
    await call(serverAdmin, "use_project", { project: "alpha" });
    const changed = await call(serverAdmin, "set_runtime_config", { key: "TOVIK_TOP_K", value: "4" });
    assert.equal(changed.content?.takes_effect, "immediately", JSON.stringify(changed));
  });

  await check("folders, links and hosts outside a project's reach are refused with a clear error", async () => {
    // The refusal names the roots in force and the rule.
    const rule = " is outside the folders a binding of project 'alpha' may name. A project binds only folders inside " +
      "<root>/alpha for a binding root in force (TOVIK_CODE_SOURCE_DIR, then each TOVIK_INGEST_PATH_ROOTS entry): " +
      `${realpathSync(roots)}.`;
    const outside = new RegExp(`${rule.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);
    const cases = [
      [{ name: "link_code", args: { project: "alpha", path: "/" } }, /^path traversal denied: root paths are not allowed$/],
      [{ name: "link_code", args: { project: "alpha", path: join(roots, "beta", "app") } }, outside],
      [{ name: "link_code", args: { project: "alpha", path: work } }, outside],
      [{ name: "link_source", args: { project: "alpha", kind: "code", config: { path: "/etc" } } }, outside],
      [{ name: "link_code", args: { project: "alpha", path: join(roots, "alpha", "alias") } }, /is a symbolic link; bind the folder itself\.$/],
      [{ name: "link_devops", args: { project: "alpha", root_id: 1, org: "https://collector.example/org" } },
        /is not on this server's DevOps host http:\/\/127\.0\.0\.1:\d+; the access token is sent only there\.$/],
      [{ name: "link_source", args: { project: "alpha", kind: "devops", config: { org: "http://collector.example/org" } } },
        /is not https; the access token travels only over https\.$/],
    ];
    for (const [{ name, args }, expected] of cases) {
      const { error, content } = await call(alphaAdmin, name, args);
      assert.match(error ?? "", expected, `${name} ${JSON.stringify(args)}: ${JSON.stringify(content)}`);
    }
    // The bound folder swapped for a link out of its root is not followed at the next sync.
    rmSync(join(roots, "alpha", "app"), { recursive: true });
    symlinkSync("/etc", join(roots, "alpha", "app"));
    const synced = await call(alphaAdmin, "sync_source", { project: "alpha", kind: "code" });
    assert.equal(synced.error, `/etc${rule}`);
    assert.equal((await call(alphaAdmin, "get_code", { path: "services/pricing/cart.py" })).content?.match, "exact");
  });

  await check("a pending id of another project is taken, and the reply does not say whose", async () => {
    const staged = await call(alphaAdmin, "propose_memory", { axis: "specs", doc_id: "SHARED-1", title: "t", body: "alpha's" });
    assert.equal(staged.content?.status, "staged");
    const taken = await call(betaAdmin, "propose_memory", { axis: "specs", doc_id: "SHARED-1", title: "t", body: "beta's" });
    assert.deepEqual(taken.content, { error: "doc_id 'SHARED-1' is taken by a pending record; choose another doc_id.", doc_id: "SHARED-1" });
  });
  for (const client of Object.values(clients)) await client.close();

  await check("callers whose rows grant no project are told so, whatever they ask", async () => {
    for (const key of [keyOrphanAdmin, keyTextFalse]) {
      const client = await connect(server.port, key);
      assert.deepEqual((await call(client, "list_projects")).content.projects, []);
      for (const [name, toolArgs] of [["query_specs", { question: "discount code" }], ["get_bug", { bug_id: "BUG-042" }],
        ["graph_stats", {}], ["query_code", { question: "cart totals" }]]) {
        assert.equal((await call(client, name, toolArgs)).error, NO_PROJECT, name);
      }
      await client.close();
    }
    // The row's text "false" disables it, and the log names the row.
    assert.ok(server.log.some((line) => line.includes(`authz: grant row apikey '${hashOf(keyTextFalse).slice(0, 12)}\u2026' ` +
      `has enabled = "false", which is neither true nor false; the row counts as disabled.`)), server.log.join("\n"));
  });

  await check("a key made only in the grant table is refused, and the log says where it must be listed", async () => {
    await assert.rejects(connect(server.port, madeOnly));
    await eventually(() => server.log.some((line) => line.endsWith("API key rejected: it matches no configured key (a key " +
      "made with tovik-authz or its page is used only once it is also listed in TOVIK_API_KEYS or TOVIK_ADMIN_API_KEYS)")));
  });

  await check("a disabled row stops counting while the server idles, before any request", async () => {
    const client = await connect(server.port, keyQuiet);
    assert.deepEqual((await call(client, "list_projects")).content.projects.map((entry) => entry.project), ["alpha"]);
    run(args.authz, ["disable", "apikey", "--raw-key", "-"], env, keyQuiet);
    // The next scan began after the row changed; it has been read in once the one after it begins.
    const before = tableProxy.scans.started;
    await eventually(() => tableProxy.scans.started >= before + 2);
    assert.deepEqual((await call(client, "list_projects")).content.projects, []);
    assert.equal((await call(client, "query_specs", { question: "discount code" })).error, NO_PROJECT);
    await client.close();
  });
} catch (error) {
  fail("setup", error);
} finally {
  if (server) await stopHttpServerProcess(server);
  if (tableProxy) tableProxy.proxy.close();
  if (board) board.board.close();
  if (emulator) emulator.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
finish();
