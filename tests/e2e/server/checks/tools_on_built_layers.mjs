// The graph, DevOps listing, runtime-configuration, answer and ingest tools over the transport of
// this run. Reading checks use the shared client and store. Writing checks use a second server of
// the same transport on a scratch store of its own (so the shared store stays as it was), with a
// loopback chat-completions endpoint for `answer`; over HTTP it is started with the anonymous
// opt-in on loopback, the only way an unauthenticated HTTP caller may write.

import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import assert from "node:assert/strict";

import {
  listenOnLoopback, loadSdk, scaledMs, startHttpServerProcess, stopHttpServerProcess,
} from "../../../support/mcp_testkit.mjs";

const OWN_TOOLS = ["answer", "list_devops", "recent_devops", "graph_neighbors", "graph_path", "graph_subgraph",
  "get_graph_node", "graph_stats", "list_runtime_config", "set_runtime_config", "ingest_document", "ingest_path"];

export default async function (client, ctx) {
  const { check, transport, textOf } = ctx;
  const call = async (name, args = {}) => client.callTool({ name, arguments: args });
  const content = async (name, args) => (await call(name, args)).structuredContent;

  await check(`${transport}: the tools over the built layers are listed in their places`, async () => {
    const names = (await client.listTools()).tools.map((tool) => tool.name);
    for (const name of OWN_TOOLS) assert.ok(names.includes(name), `${name} is listed`);
    assert.deepEqual(names.filter((name) => OWN_TOOLS.includes(name)), OWN_TOOLS);
  });

  await check(`${transport}: graph walk from a story to the code that references it`, async () => {
    const neighbours = await content("graph_neighbors", { node_id: "US-102", edge_type: "references", direction: "in" });
    const files = neighbours.neighbors.filter((node) => node.type === "File").map((node) => node.id).sort();
    assert.deepEqual(files, ["FILE-services/pricing/discounts.py", "FILE-web/src/checkout/DiscountField.tsx",
      "FILE-web/src/checkout/api.ts"]);
    assert.equal(neighbours.environment, "dev");
    const path = await content("graph_path", { from_id: "WI-1210", to_id: "FILE-services/pricing/discounts.py" });
    assert.equal(path.found, true);
    assert.equal(path.length, 2);
    assert.deepEqual(path.edges.map((edge) => [edge.from, edge.to, edge.type]),
      [["WI-1210", "US-102", "references"], ["FILE-services/pricing/discounts.py", "US-102", "references"]]);
    const region = await content("graph_subgraph", { node_id: "WI-1201", depth: 1 });
    assert.ok(region.nodes.some((node) => node.id === "WI-1202"));
    assert.ok(region.edges.every((edge) => region.nodes.some((node) => node.id === edge.from)));
    const node = await content("get_graph_node", { node_id: "WI-1201" });
    assert.equal(node.node.type, "WorkItem");
    assert.equal(node.edges_by_type.parent_of.length, 3);
    const stats = await content("graph_stats");
    assert.equal(stats.read_only, true);
    assert.ok(stats.total_nodes > 0 && stats.nodes_by_type.File > 0);
    assert.deepEqual(stats.non_canonical_types, []);
  });

  await check(`${transport}: graph bad input is a clear answer or error, and the server keeps serving`, async () => {
    const upper = await call("graph_neighbors", { node_id: "US-102", direction: "OUT" });
    assert.equal(upper.isError, true);
    assert.equal(textOf(upper), "direction must be one of out/in/both, got 'OUT'");
    for (const depth of [0, 99]) {
      const bounded = await content("graph_neighbors", { node_id: "WI-1201", depth, direction: "out" });
      assert.equal(bounded.depth, depth);
      assert.ok(bounded.count > 0);
    }
    assert.deepEqual(await content("get_graph_node", { node_id: "WI-404" }),
      { axis: "graph", project: ctx.project, id: "WI-404", found: false });
    assert.equal((await content("graph_neighbors", { node_id: "WI-404" })).count, 0);
    assert.equal((await content("graph_path", { from_id: "WI-404", to_id: "US-102" })).found, false);
    assert.deepEqual(await client.ping(), {});
  });

  await check(`${transport}: DevOps listings of the sample work items`, async () => {
    const children = await content("list_devops", { parent_id: "WI-1201" });
    assert.deepEqual(children.filters, { parent_id: "WI-1201" });
    assert.deepEqual(children.items.map((item) => item.id).sort(), ["WI-1202", "WI-1203", "WI-1210"]);
    const committed = await content("list_devops", { state: "Committed" });
    assert.deepEqual(committed.items.map((item) => [item.id, item.parent_id, item.changed_date]),
      [["WI-1202", "WI-1201", "2024-05-06T09:32:00Z"]]);
    const all = await content("list_devops", { limit: 1_000_000_000 });
    assert.equal(all.count, 4);
    const recent = await content("recent_devops", { hours: 24 * 365 * 30 });
    assert.deepEqual(recent.items.map((item) => item.id), ["WI-1210", "WI-1202", "WI-1201", "WI-1203"]);
    assert.match(recent.since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal((await content("recent_devops", {})).count, 0);
    const huge = await call("recent_devops", { hours: 10 ** 15 });
    assert.equal(huge.isError, true);
    assert.match(textOf(huge), /outside the dates a time stamp can hold/);
  });

  await check(`${transport}: a count or span below its minimum is an argument error, not an answer`, async () => {
    // The refusal of an invalid argument: a failed call, or under older protocol versions an error.
    const refusalOf = async (name, args) => {
      try {
        const result = await call(name, args);
        return result.isError ? textOf(result) : null;
      } catch (error) {
        return error.message;
      }
    };
    const path = { from_id: "WI-1210", to_id: "US-102" };
    // [tool, arguments, [argument, minimum] when refused, null when answered]
    const cases = [
      ["list_devops", { limit: -5 }, ["limit", 1]],
      ["list_devops", { limit: 0 }, ["limit", 1]],
      ["list_devops", { limit: 1 }, null],
      ["recent_devops", { hours: -1 }, ["hours", 0]],
      ["recent_devops", { hours: 0 }, null],
      ["recent_devops", { limit: -1 }, ["limit", 0]],
      ["recent_devops", { limit: 0 }, null],
      ["graph_path", { ...path, max_depth: 0 }, ["max_depth", 1]],
      ["graph_path", { ...path, max_depth: "-2" }, ["max_depth", 1]],
      ["graph_path", { ...path, max_depth: 1 }, null],
      // Values the tools give a meaning stay answered: k 0 or below is the default count, a
      // depth of 0 one hop.
      ["query_specs", { question: "discount code", k: 0 }, null],
      ["query_specs", { question: "discount code", k: -3 }, null],
      ["graph_neighbors", { node_id: "WI-1201", depth: 0 }, null],
    ];
    const schemas = Object.fromEntries((await client.listTools()).tools.map((tool) => [tool.name, tool.inputSchema]));
    for (const [name, args, refused] of cases) {
      const refusal = await refusalOf(name, args);
      if (refused === null) {
        assert.equal(refusal, null, `${name} ${JSON.stringify(args)}`);
        continue;
      }
      const [argument, minimum] = refused;
      const given = Number(args[argument]);
      assert.match(refusal ?? "", new RegExp(`Invalid arguments for tool ${name}: argument '${argument}' must be at ` +
        `least ${minimum}, not ${given}$`), `${name} ${JSON.stringify(args)}`);
      assert.equal(schemas[name].properties[argument].minimum, minimum, `${name}.${argument} in the input schema`);
    }
    assert.deepEqual(await client.ping(), {});
  });

  await check(`${transport}: answer refuses an unknown axis, and needs a provider`, async () => {
    assert.deepEqual(await content("answer", { question: "discounts?", axis: "bug_memory" }),
      { error: "unknown axis 'bug_memory'; use specs|bugs|devops|code" });
    const hint = await content("answer", { question: "How many discount codes per order?" });
    assert.equal(hint.axis, "specs");
    assert.match(hint.error, /^answer requires an LLM provider — set TOVIK_GHMODELS_TOKEN/);
  });

  if (transport === "http") {
    await check("http: anonymous callers cannot write or change the configuration", async () => {
      assert.equal((await content("set_runtime_config", { key: "TOVIK_TOP_K", value: "8" })).error,
        "set_runtime_config requires an admin credential (tovik.admin). Your token grants read-only access.");
      assert.deepEqual(await content("ingest_document", { text: "x" }),
        { error: "ingest_document requires write access (admin scope)." });
      assert.deepEqual(await content("ingest_path", { path: ctx.work }),
        { error: "ingest_path requires write access (admin scope)." });
    });
  }
  await check(`${transport}: list_runtime_config shows the buckets and no token value`, async () => {
    const listed = await content("list_runtime_config");
    assert.deepEqual(Object.keys(listed), ["editable_now", "editable_with_restart", "readonly", "hidden"]);
    assert.equal(listed.editable_now.TOVIK_TOP_K, "3");
    assert.equal(listed.readonly.TOVIK_PROJECT, ctx.project);
  });

  await withScratchServer(ctx, async (scratch, paths, chat) => {
    const run = async (name, args = {}) => scratch.callTool({ name, arguments: args });
    const got = async (name, args) => (await run(name, args)).structuredContent;

    await check(`${transport}: set_runtime_config TOVIK_TOP_K changes the next query's default k`, async () => {
      assert.equal((await got("query_specs", { question: "discount code checkout totals" })).hits.length, 3);
      const changed = await got("set_runtime_config", { key: "TOVIK_TOP_K", value: "5" });
      assert.deepEqual([changed.old_value, changed.new_value, changed.takes_effect], [null, "5", "immediately"]);
      assert.equal(changed.env_file, join(paths.home, ".env"));
      assert.match(readFileSync(changed.env_file, "utf8"), /# changed via MCP at .* \(was: <unset>\)\nTOVIK_TOP_K=5\n/);
      assert.equal((await got("query_specs", { question: "discount code checkout totals" })).hits.length, 5);
    });

    await check(`${transport}: set_runtime_config refuses unknown, credential and invalid values`, async () => {
      const cases = [
        [{ key: "TOVIK_NOPE", value: "1" }, "Unknown config key 'TOVIK_NOPE'. Run list_runtime_config() to see the known keys.", undefined],
        [{ key: "GH_TOKEN", value: "ghp_e2e_secret" }, "Key 'GH_TOKEN' is a token. Tokens must be exported in the shell environment, not set via MCP.", "hidden"],
        [{ key: "TOVIK_PROJECT", value: "other" }, "Key 'TOVIK_PROJECT' is read-only via MCP (scope/security-sensitive).", "readonly"],
        [{ key: "TOVIK_TOP_K", value: "many" }, /^Invalid value for TOVIK_TOP_K: /, "editable_now"],
        [{ key: "TOVIK_TOP_K", value: "0" }, /^Invalid value for TOVIK_TOP_K: /, "editable_now"],
        [{ key: "TOVIK_TOP_K", value: "-2" }, /^Invalid value for TOVIK_TOP_K: /, "editable_now"],
        [{ key: "TOVIK_AUDIT_FILE_BUDGET", value: "499" }, /TOVIK_AUDIT_FILE_BUDGET/, "editable_now"],
        [{ key: "TOVIK_COPILOT_TIMEOUT", value: "0" }, /TOVIK_COPILOT_TIMEOUT/, "editable_now"],
      ];
      for (const [args, error, category] of cases) {
        const refused = await got("set_runtime_config", args);
        if (typeof error === "string") assert.equal(refused.error, error);
        else assert.match(refused.error, error);
        assert.equal(refused.key, args.key);
        assert.equal(refused.category, category);
      }
      const written = readFileSync(join(paths.home, ".env"), "utf8");
      assert.ok(!written.includes("GH_TOKEN") && !written.includes("ghp_e2e_secret"));
      const listed = await got("list_runtime_config");
      assert.ok(!JSON.stringify(listed).includes("ghp_e2e_secret"));
      assert.deepEqual(listed.hidden, ["TOVIK_GHMODELS_TOKEN"]);
    });

    await check(`${transport}: ingest_document then get_spec of the new id, re-sent shorter`, async () => {
      const long = "# ADR-900 Keep money in minor units\n\n" + "Amounts travel as integer cents everywhere. ".repeat(60);
      const written = await got("ingest_document", { text: long, doc_id: "ADR-900", title: "Minor units" });
      assert.deepEqual(written, { ingested: "ADR-900", axis: "specs", active_project: ctx.project, snapshot: false });
      const first = await got("get_spec", { spec_id: "ADR-900" });
      assert.equal(first.match, "exact");
      assert.ok(first.hits[0].text.includes("integer cents"));
      assert.equal(first.hits[0].metadata.source, "mcp:ingest_document");
      await got("ingest_document", { text: "# ADR-900 Superseded\n\nNow a short note.", doc_id: "ADR-900" });
      const second = await got("get_spec", { spec_id: "ADR-900" });
      assert.equal(second.hits[0].text.includes("integer cents"), false);
      assert.ok(second.hits[0].text.includes("Now a short note."));
      const generated = await got("ingest_document", { text: "A short team note.", axis: "bugs" });
      assert.match(generated.ingested, /^doc-[0-9a-f]{12}$/);
    });

    await check(`${transport}: ingest_document bad input`, async () => {
      const cases = [
        [{ text: "x", axis: "bug_memory" }, { error: "unknown axis 'bug_memory'; use specs|bugs|devops|code" }],
        [{ text: " \n " }, { error: "empty text — nothing to ingest" }],
        [{ text: "x", doc_id: "ADR:1" }, { error: "invalid doc_id 'ADR:1': must match [A-Za-z0-9._/'-]{1,256}" }],
        [{ text: "x", doc_id: "a".repeat(257) }, { error: `invalid doc_id '${"a".repeat(257)}': must match [A-Za-z0-9._/'-]{1,256}` }],
      ];
      for (const [args, expected] of cases) assert.deepEqual(await got("ingest_document", args), expected);
      const big = await got("ingest_document", { text: "é".repeat(8001) });
      assert.deepEqual([big.chars, big.limit], [8001, 8000]);
      assert.match(big.error, /^text is 8001 chars, over the 8000-char limit for ingest_document: .*ingest_path\(path=<local folder>\)/);
    });

    await check(`${transport}: ingest_path of a folder inside an allowed root`, async () => {
      const reply = await got("ingest_path", { path: paths.incoming, axis: "specs" });
      assert.equal(reply.ok, true, reply.log_tail);
      assert.deepEqual([reply.exit_code, reply.axis, reply.path, reply.active_project], [0, "specs", paths.incoming, ctx.project]);
      assert.ok(reply.log_tail.length > 0 && reply.log_tail.length <= 1500);
      assert.ok(reply.log_tail.split("\n").length <= 12);
      const found = await got("get_spec", { spec_id: "US-900" });
      assert.equal(found.match, "exact");
      assert.ok(found.hits[0].text.includes("Gift cards"));
    });

    await check(`${transport}: ingest_path refuses folders outside the roots, links leading out and missing folders`, async () => {
      const outside = await got("ingest_path", { path: paths.elsewhere });
      assert.equal(outside.error, `${paths.elsewhere} is outside the folders ingest_path may read.`);
      assert.equal(outside.allowed_roots.at(-1), paths.roots);
      assert.equal(outside.hint, "Move/convert the files into one of them, or add the folder to TOVIK_INGEST_PATH_ROOTS.");
      const linked = await got("ingest_path", { path: join(paths.roots, "leads-out") });
      assert.equal(linked.error, `${paths.elsewhere} is outside the folders ingest_path may read.`);
      const sibling = await got("ingest_path", { path: `${paths.roots}-old` });
      assert.match(sibling.error, /is outside the folders ingest_path may read\.$/);
      const missing = join(paths.roots, "missing");
      assert.deepEqual(await got("ingest_path", { path: missing }), { error: `not a directory: ${missing}` });
      assert.deepEqual(await got("ingest_path", { path: paths.incoming, axis: "devops" }), { error: "unknown axis 'devops'; use specs|bugs" });
      assert.deepEqual(await scratch.ping(), {});
    });

    await check(`${transport}: answer against the loopback chat-completions endpoint`, async () => {
      const reply = await got("answer", { question: "How many discount codes per order?", axis: "specs", k: 2 });
      assert.equal(reply.answer, "One code per order [1].");
      assert.equal(reply.grounded, true);
      assert.equal(reply.model, "gpt-5-mini");
      assert.deepEqual(reply.sources.map((source) => source.n), [1, 2]);
      assert.equal(chat.requests.length, 1);
      assert.equal(chat.requests[0].authorization, "Bearer e2e-chat-token");
      assert.match(chat.requests[0].body, /How many discount codes per order\?/);
    });
  });
}

// A chat-completions endpoint on 127.0.0.1 that answers every request with one cited sentence.
function startChatMock() {
  const requests = [];
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      requests.push({ path: request.url, authorization: request.headers.authorization, body: Buffer.concat(chunks).toString("utf8") });
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ choices: [{ message: { content: "\n  One code per order [1].  \n" } }] }));
    });
  });
  return listenOnLoopback(server).then((port) => ({ server, requests, port }));
}

const SPEC = `---
id: US-900
title: Pay with a gift card
epic: EPIC-7
lifecycle: proposed
---
# US-900 Pay with a gift card

## User Story

Gift cards can pay for part of an order; the rest goes to the card on file.
`;

async function withScratchServer(ctx, body) {
  const base = join(ctx.work, `scratch-${ctx.transport}`);
  const paths = {
    home: join(base, "home"), data: join(base, "data"), cwd: join(base, "cwd"), roots: join(base, "roots"),
    incoming: join(base, "roots", "specs-extra"), elsewhere: join(base, "elsewhere"),
  };
  for (const folder of [paths.home, paths.cwd, paths.incoming, `${paths.roots}-old`, paths.elsewhere]) mkdirSync(folder, { recursive: true });
  writeFileSync(join(paths.incoming, "US-900-gift-cards.md"), SPEC);
  symlinkSync(paths.elsewhere, join(paths.roots, "leads-out"));
  const chat = await startChatMock();
  const env = {
    ...ctx.env, TOVIK_HOME: paths.home, TOVIK_PERSIST_DIR: paths.data, TOVIK_STAGING_DIR: join(base, "staging"),
    TOVIK_INGEST_PATH_ROOTS: paths.roots, TOVIK_GHMODELS_TOKEN: "e2e-chat-token",
    TOVIK_GHMODELS_ENDPOINT: `http://127.0.0.1:${chat.port}/inference/chat/completions`,
  };
  const serverArgs = ["--project", ctx.project, "--env", "dev"];
  let stop = async () => {};
  try {
    const seeded = spawnSync(ctx.args.ingest, ["specs", "--path", join(ctx.args.sample, "specs"), ...serverArgs],
      { cwd: paths.cwd, env, encoding: "utf8", timeout: scaledMs(300_000) });
    if (seeded.status !== 0) throw new Error(`seeding the scratch store failed: ${seeded.stderr}`);
    const { Client, StdioClientTransport, StreamableHTTPClientTransport } = await sdkOf(ctx);
    const scratch = new Client({ name: "server-e2e-scratch", version: "1.0.0" });
    if (ctx.transport === "stdio") {
      await scratch.connect(new StdioClientTransport({ command: ctx.args.server, args: serverArgs, env, cwd: paths.cwd, stderr: "ignore" }));
      stop = () => scratch.close();
    } else {
      const server = await startHttpServerProcess(ctx.args.server, [...serverArgs, "--http", "--port", "0", "--allow-anonymous"],
        { env, cwd: paths.cwd });
      await scratch.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`)));
      stop = async () => {
        await scratch.close();
        await stopHttpServerProcess(server);
      };
    }
    await body(scratch, paths, chat);
  } catch (error) {
    ctx.fail(`${ctx.transport}: scratch server for the writing tools`, error);
  } finally {
    await stop();
    chat.server.close();
  }
}

function sdkOf(ctx) {
  return loadSdk(ctx.args["node-modules"]);
}
