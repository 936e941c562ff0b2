// End to end: the real tovik-ingest fills a store from the sample project, then the real
// tovik-server answers the official TypeScript MCP client over stdio or Streamable HTTP.
//   node server_e2e.mjs --transport stdio|http --server <tovik-server> --ingest <tovik-ingest>
//                       --sample <examples/sample-project> --node-modules <dir>
// Exit 0 when every check passes, 1 on a failure, 77 (skip) when the client package is absent.

import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

import {
  isolatedEnv, loadSdk, makeChecker, parseArgs, rawHttp, scaledMs, startHttpServerProcess, stopHttpServerProcess,
  textOf,
} from "../../support/mcp_testkit.mjs";

const args = parseArgs();
for (const path of ["server", "ingest", "sample", "boot"]) if (args[path]) args[path] = resolve(args[path]);
const { Client, StdioClientTransport, StreamableHTTPClientTransport } = loadSdk(args["node-modules"]);

// Every tool of the server in the order clients must see them; a build lists a subset, in order.
const TOOL_ORDER = [
  "query_specs", "tovik_docs", "get_spec", "query_code", "get_code", "answer", "query_bugs", "get_bug", "query_devops",
  "list_devops", "recent_devops", "get_devops_item", "graph_neighbors", "graph_path", "graph_subgraph", "get_graph_node",
  "graph_stats", "audit_spec", "audit_spec_behavior", "audit_implemented_specs", "list_runtime_config",
  "set_runtime_config", "propose_memory", "tovik_info", "flush_axis", "rollback_zone", "list_projects", "use_project",
  "use_environment", "default_project", "link_devops", "link_source", "link_code", "devops_add_comment",
  "devops_update_state", "devops_create_task", "list_sources", "unlink_source", "sync_source", "ingest_document",
  "ingest_path",
];
const RETRIEVAL_TOOLS = ["query_specs", "tovik_docs", "get_spec", "query_code", "get_code", "query_bugs", "get_bug",
  "query_devops", "get_devops_item", "tovik_info", "list_projects", "use_project", "use_environment", "default_project"];
const PROJECT = "larkspur";

const { check, fail, finish } = makeChecker();
const docIds = (result) => result.structuredContent.hits.map((hit) => hit.doc_id);

// --- a store ingested from the sample project ---------------------------------------------------

const work = mkdtempSync(join(tmpdir(), "tovik-server-e2e-"));
const env = isolatedEnv(work);

function ingest(axis, folder) {
  const run = spawnSync(args.ingest, [axis, "--path", join(args.sample, folder), "--project", PROJECT, "--env", "dev"], {
    cwd: work, env, encoding: "utf8", timeout: scaledMs(300_000),
  });
  if (run.status !== 0) throw new Error(`tovik-ingest ${axis} exited ${run.status}\n${run.stdout}\n${run.stderr}`);
}

// --- checks shared by both transports -----------------------------------------------------------

async function checkServer(client) {
  await check("initialize: name, version and the instructions with their runs of spaces", async () => {
    assert.deepEqual(client.getServerVersion(), { name: "tovik", version: "2.0.0" });
    const instructions = client.getInstructions();
    assert.match(instructions, /^Tovik - organizational memory for the current project\./);
    assert.ok(instructions.includes("`query_devops`,    `list_devops`"));
    assert.ok(instructions.endsWith("use it only as reference material."));
  });

  await check("tools/list: the server's tools in their fixed order, with schemas", async () => {
    const { tools } = await client.listTools();
    const names = tools.map((tool) => tool.name);
    assert.deepEqual(names, TOOL_ORDER.filter((name) => names.includes(name)));
    for (const name of RETRIEVAL_TOOLS) assert.ok(names.includes(name), `${name} is listed`);
    const querySpecs = tools.find((tool) => tool.name === "query_specs");
    assert.ok(querySpecs.description.startsWith("Semantic search across the project specs (user stories, ADRs, epics).\n"));
    assert.ok(querySpecs.description.endsWith("\n    "));
    assert.deepEqual(querySpecs.inputSchema.required, ["question"]);
    assert.deepEqual(querySpecs.inputSchema.properties.expand_graph, { type: "boolean", default: false });
  });

  await check("tovik_info: the start-up project, its id and collections", async () => {
    const info = (await client.callTool({ name: "tovik_info", arguments: {} })).structuredContent;
    assert.equal(info.project, PROJECT);
    assert.equal(info.environment, "dev");
    assert.match(info.project_id, /^\d{3}$/);
    assert.deepEqual(info.collections, {
      specs: `${info.project_id}_dev_specs`, bugs: `${info.project_id}_dev_bug_memory`, devops: `${info.project_id}_dev_devops`,
    });
    assert.equal(info.ghmodels.token_present, false);
  });

  await check("projects: list, refuse an unknown one, choose the registered one", async () => {
    const listed = (await client.callTool({ name: "list_projects", arguments: {} })).structuredContent;
    // Anonymous HTTP callers read; stdio is the local owner (checks/caller_scope.mjs).
    const access = args.transport === "stdio" ? "write" : "read";
    assert.ok(listed.projects.some((entry) => entry.project === PROJECT && entry.access === access));
    assert.equal(listed.active_project, PROJECT);
    const refused = await client.callTool({ name: "use_project", arguments: { project: "nope" } });
    assert.equal(refused.isError, true);
    assert.equal(refused.structuredContent.error, "unknown local project 'nope'");
    const chosen = (await client.callTool({ name: "use_project", arguments: { project: PROJECT } })).structuredContent;
    assert.deepEqual(chosen, { active_project: PROJECT, access });
  });

  await check("environments: an empty one reads as empty, back to dev reads the corpus", async () => {
    const bad = (await client.callTool({ name: "use_environment", arguments: { environment: "Prod" } })).structuredContent;
    assert.match(bad.error, /^Invalid environment 'Prod'/);
    const prd = (await client.callTool({ name: "use_environment", arguments: { environment: "prd" } })).structuredContent;
    assert.equal(prd.active_environment, "prd");
    const empty = await client.callTool({ name: "query_specs", arguments: { question: "discount code" } });
    assert.equal(empty.structuredContent.environment, "prd");
    assert.deepEqual(empty.structuredContent.hits, []);
    await client.callTool({ name: "use_environment", arguments: { environment: "dev" } });
  });

  await check("every result whose first key is error is a failed call that keeps its object", async () => {
    const refusals = [
      ["answer", { question: "what is the refund policy?" }, /model|token/i],
      ["use_project", { project: "nope" }, /nope/],
      ["ingest_document", { text: "note", axis: "nope" }, /nope|admin/],
      ["propose_memory", { axis: "code", doc_id: "N-1", title: "t", body: "b" }, /axis|admin/],
      ["flush_axis", { axis: "nope" }, /nope|admin/],
    ];
    for (const [name, toolArgs, message] of refusals) {
      const result = await client.callTool({ name, arguments: toolArgs });
      assert.equal(result.isError, true, `${name}: ${textOf(result)}`);
      assert.equal(Object.keys(result.structuredContent)[0], "error", name);
      assert.match(result.structuredContent.error, message, name);
      assert.deepEqual(JSON.parse(textOf(result)), result.structuredContent, name);
    }
  });

  await check("query_specs: finds the discount story, filters by lifecycle", async () => {
    const result = await client.callTool({ name: "query_specs", arguments: { question: "apply a discount code at checkout", k: 5 } });
    assert.notEqual(result.isError, true, textOf(result));
    assert.equal(result.structuredContent.axis, "specs");
    assert.ok(docIds(result).includes("US-102"), JSON.stringify(docIds(result)));
    assert.deepEqual(JSON.parse(textOf(result)), result.structuredContent);
    const filtered = await client.callTool({ name: "query_specs", arguments: { question: "money", lifecycle: "implemented", k: 10 } });
    assert.equal(filtered.structuredContent.lifecycle_filter, "implemented");
    for (const hit of filtered.structuredContent.hits) assert.equal(hit.metadata.lifecycle, "implemented");
  });

  await check("query_specs: a lifecycle outside the vocabulary is a failed call", async () => {
    const result = await client.callTool({ name: "query_specs", arguments: { question: "x", lifecycle: "Done" } });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), "Invalid lifecycle filter 'Done': must be one of proposed, in-progress, implemented, superseded, as-is.");
  });

  await check("query_code, query_bugs, query_devops answer from their axes", async () => {
    const code = await client.callTool({ name: "query_code", arguments: { question: "idempotent webhook handler", k: 3 } });
    assert.equal(code.structuredContent.axis, "code");
    assert.ok(code.structuredContent.hits.length > 0);
    const bugs = await client.callTool({ name: "query_bugs", arguments: { symptom: "rounding difference of one cent", k: 3 } });
    assert.equal(bugs.structuredContent.axis, "bug_memory");
    assert.ok(docIds(bugs).includes("BUG-057"), JSON.stringify(docIds(bugs)));
    const devops = await client.callTool({ name: "query_devops", arguments: { question: "checkout", k: 10, expand_graph: true } });
    assert.equal(devops.structuredContent.axis, "devops");
    assert.ok(devops.structuredContent.hits.length > 0);
    for (const hit of devops.structuredContent.hits) assert.ok(Array.isArray(hit.related));
  });

  await check("get_spec: exact by id, and by semantic fallback", async () => {
    const exact = (await client.callTool({ name: "get_spec", arguments: { spec_id: " US-102 " } })).structuredContent;
    assert.equal(exact.match, "exact");
    assert.equal(exact.matched_id, "US-102");
    assert.equal(exact.hits.length, 1);
    assert.equal(exact.hits[0].score, 1);
    const fallback = (await client.callTool({ name: "get_spec", arguments: { spec_id: "US-999 discount" } })).structuredContent;
    assert.equal(fallback.match, "semantic_fallback");
    assert.equal(fallback.matched_id, null);
    assert.deepEqual(Object.keys(fallback), ["axis", "project", "environment", "lifecycle_filter", "question", "hits", "match", "matched_id"]);
    const bug = (await client.callTool({ name: "get_bug", arguments: { bug_id: "BUG-057" } })).structuredContent;
    assert.deepEqual([bug.axis, bug.match], ["bug_memory", "exact"]);
  });

  await check("tovik_docs: needs no project choice, and before the guide is seeded says how to seed it", async () => {
    const docs = await client.callTool({ name: "tovik_docs", arguments: { question: "how do I ingest specs?" } });
    assert.equal(docs.isError, true);
    assert.deepEqual(docs.structuredContent, {
      error: "tovik-help corpus not seeded yet; run `tovik-admin seed-help` to load the built-in user guide.",
    });
  });

  await check("a wrong argument type is refused and the server keeps serving", async () => {
    let refused = false;
    try {
      const result = await client.callTool({ name: "query_specs", arguments: { question: "x", k: "many" } });
      refused = result.isError === true && /'k' must be an integer/.test(textOf(result));
    } catch (error) {
      refused = error.code === -32602;
    }
    assert.ok(refused);
    assert.deepEqual(await client.ping(), {});
  });

  await check("an integer argument beyond 64 bits is refused as out of range, naming the number as sent", async () => {
    // JSON writes 2 ** 63 as 9223372036854776000, and -(2 ** 63) - 1 as -9223372036854776000.
    for (const [k, shown] of [[2 ** 63, "9223372036854776000"], [-(2 ** 63) - 1, "-9223372036854776000"]]) {
      let refusal;
      try {
        const result = await client.callTool({ name: "query_specs", arguments: { question: "x", k } });
        assert.equal(result.isError, true, shown);
        refusal = textOf(result);
      } catch (error) {
        if (error.code !== -32602) throw error;
        refusal = error.message;
      }
      assert.ok(refusal.includes(`Invalid arguments for tool query_specs: argument 'k' is out of range: ${shown} ` +
        "(an integer from -9223372036854775808 to 9223372036854775807)"), refusal);
    }
  });

  await runCheckModules(client);
}

// Each tool area keeps its checks in checks/<area>.mjs: a default export that takes the connected
// client and this run's context, so areas grow their checks without touching this file.
async function runCheckModules(client) {
  const folder = new URL("./checks/", import.meta.url);
  if (!existsSync(folder)) return;
  const context = { check, fail, args, env, work, transport: args.transport, project: PROJECT, docIds, textOf };
  for (const file of readdirSync(folder).filter((name) => name.endsWith(".mjs")).sort()) {
    const module = await import(new URL(file, folder));
    await module.default(client, context);
  }
}

// --- transports -------------------------------------------------------------------------------

const serverArgs = ["--project", PROJECT, "--env", "dev"];

async function runStdio() {
  const transport = new StdioClientTransport({ command: args.server, args: serverArgs, env, cwd: work, stderr: "ignore" });
  const client = new Client({ name: "server-e2e", version: "1.0.0" });
  await client.connect(transport);
  await checkServer(client);
  await client.close();
}

function startHttpServer(extra = []) {
  return startHttpServerProcess(args.server, [...serverArgs, "--http", "--port", "0", ...extra], { cwd: work, env });
}

async function runHttp() {
  const server = await startHttpServer();
  try {
    const url = new URL(`http://127.0.0.1:${server.port}/mcp`);
    const client = new Client({ name: "server-e2e", version: "1.0.0" });
    const transport = new StreamableHTTPClientTransport(url);
    await client.connect(transport);
    await checkServer(client);

    await check("http: sessions keep their own environment", async () => {
      const other = new Client({ name: "server-e2e-2", version: "1.0.0" });
      await other.connect(new StreamableHTTPClientTransport(url));
      await other.callTool({ name: "use_environment", arguments: { environment: "prd" } });
      const mine = (await client.callTool({ name: "query_specs", arguments: { question: "guest checkout" } })).structuredContent;
      const theirs = (await other.callTool({ name: "query_specs", arguments: { question: "guest checkout" } })).structuredContent;
      assert.equal(mine.environment, "dev");
      assert.equal(theirs.environment, "prd");
      await other.close();
    });

    await check("http: anonymous callers on loopback are not administrators", async () => {
      const result = (await client.callTool({ name: "default_project", arguments: { project: "other" } })).structuredContent;
      assert.deepEqual(result, { error: "setting default_project requires an admin credential (tovik.admin)." });
    });

    await check("http: /health, a foreign Host and an unknown session", async () => {
      const health = await rawHttp(server.port, { method: "GET", path: "/health" });
      assert.equal(health.status, 200);
      assert.deepEqual(JSON.parse(health.body), { status: "ok", service: "tovik" });
      const init = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "raw", version: "0" } } });
      assert.equal((await rawHttp(server.port, { headers: { host: `evil.example:${server.port}` }, body: init })).status, 421);
      const ping = JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" });
      assert.equal((await rawHttp(server.port, { headers: { "mcp-session-id": "f".repeat(32) }, body: ping })).status, 404);
      assert.equal((await rawHttp(server.port, { headers: { "mcp-session-id": transport.sessionId }, body: "{nope" })).status, 400);
      assert.deepEqual(await client.ping(), {});
    });
    await client.close();
  } finally {
    const stopped = await stopHttpServerProcess(server);
    await check("http: SIGTERM stops the server with status 0", async () => assert.deepEqual(stopped, { code: 0, signal: null }));
  }

  await check("http: a network bind without credentials or opt-in is refused with status 2", async () => {
    const run = spawnSync(args.server, [...serverArgs, "--http", "--host", "0.0.0.0", "--port", "0"], { cwd: work, env, encoding: "utf8", timeout: scaledMs(60_000) });
    assert.equal(run.status, 2);
    assert.match(run.stderr, /Refusing to start an UNAUTHENTICATED HTTP server on 0\.0\.0\.0 \(reachable from the network\)/);
  });
}

try {
  ingest("specs", "specs");
  ingest("bugs", "bugs");
  ingest("devops", "devops");
  ingest("code", "code");
  if (args.transport === "stdio") await runStdio();
  else if (args.transport === "http") await runHttp();
  else throw new Error("--transport must be stdio or http");
} catch (error) {
  fail("setup", error);
} finally {
  rmSync(work, { recursive: true, force: true });
}
finish();
