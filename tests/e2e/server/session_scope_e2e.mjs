// A long-lived stdio session of the real tovik-server while the real tovik-admin and tovik-ingest
// change the registry under it: a session that chose a project keeps that choice and is refused
// once the project is gone; a session that never chose reads a dropped project as empty, never the
// project that took its id; a scope change sent as a notification holds back what is behind it;
// a call sent as soon as an answer's JSON is whole, before its line's end, is not held back.
//   node session_scope_e2e.mjs --server <tovik-server> --ingest <tovik-ingest> --admin <tovik-admin>
// Exit 0 when every check passes, 1 on a failure.

import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

import { isolatedEnv, makeChecker, parseArgs, RawStdioServer, scaledMs } from "../../support/mcp_testkit.mjs";

const args = parseArgs();
for (const path of ["server", "ingest", "admin"]) args[path] = resolve(args[path]);
const { check, fail, finish } = makeChecker();

const work = mkdtempSync(join(tmpdir(), "tovik-session-scope-"));
const env = { ...isolatedEnv(work), TOVIK_GRAPH_ENABLED: "false" };

function run(program, programArgs) {
  const result = spawnSync(program, programArgs, { cwd: work, env, encoding: "utf8", timeout: scaledMs(300_000) });
  if (result.status !== 0) throw new Error(`${program} ${programArgs.join(" ")} exited ${result.status}\n${result.stderr}`);
  return result;
}

// A folder of one spec with `id`, registered for `project` (its first registration takes the next id).
function ingestSpec(project, id, title, environment = "dev") {
  const folder = join(work, `${project}-${id}-${environment}-${Date.now()}`);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${id}.md`), `---\nid: ${id}\ntitle: ${title}\nlifecycle: proposed\n---\n# ${id} ${title}\n\nWritten for ${project}.\n`);
  run(args.ingest, ["specs", "--path", folder, "--project", project, "--env", environment]);
}

let next = 1;
const call = (name, toolArgs) => ({ jsonrpc: "2.0", id: next++, method: "tools/call", params: { name, arguments: toolArgs } });

// { ok, value } or { failed, text } of a tool call's answer.
function outcome(reply) {
  const result = reply.result ?? {};
  const text = (result.content ?? []).map((part) => part.text ?? "").join("") || String(reply.error?.message ?? "");
  if (reply.error || result.isError) return { failed: true, text: result.structuredContent?.error ?? text };
  return { ok: true, value: result.structuredContent ?? JSON.parse(text) };
}

async function session(project) {
  const server = new RawStdioServer(args.server, ["--project", project, "--env", "dev"], { env, cwd: work });
  await server.open("2025-11-25");
  return server;
}

const tool = async (server, name, toolArgs = {}) => outcome(await server.request(call(name, toolArgs)));

const GONE = "project 'p2' of this session is no longer registered; nothing was done; choose one with use_project";

try {
  ingestSpec("p1", "S1", "First project");
  ingestSpec("p2", "S2", "Second project");

  await check("a session whose chosen project is dropped is refused every scoped call until it chooses again", async () => {
    const server = await session("p1");
    try {
      assert.deepEqual((await tool(server, "use_project", { project: "p2" })).value.active_project, "p2");
      assert.equal((await tool(server, "get_spec", { spec_id: "S2" })).value.match, "exact");
      run(args.admin, ["drop-project", "p2"]);
      const refused = [
        ["ingest_document", { text: "# N1\n\nMeant for p2.\n", doc_id: "N1", axis: "specs" }],
        ["flush_axis", { axis: "specs" }],
        ["get_spec", { spec_id: "S1" }],
        ["query_specs", { question: "project" }],
        ["tovik_info", {}],
        ["use_environment", { environment: "qa" }],
        ["default_project", {}],
      ];
      for (const [name, toolArgs] of refused) {
        const answered = await tool(server, name, toolArgs);
        assert.ok(answered.failed, `${name} ran: ${JSON.stringify(answered.value)}`);
        assert.equal(answered.text, GONE, name);
      }
      // Registered anew, it is another project: the session still has to choose.
      ingestSpec("p2", "S3", "A new second project");
      assert.equal((await tool(server, "get_spec", { spec_id: "S3" })).text, GONE);
      const listed = (await tool(server, "list_projects")).value;
      assert.match(listed.note, /no longer registered; nothing was done; choose one with use_project/);
      assert.equal((await tool(server, "use_project", { project: "p1" })).value.active_project, "p1");
      const held = await tool(server, "get_spec", { spec_id: "S1" });
      assert.equal(held.value.match, "exact", "p1 lost nothing");
      assert.equal(held.value.environment, "dev");
    } finally {
      await server.close();
    }
  });

  await check("a session that never chose reads its dropped project as empty, not the project that took its id", async () => {
    const server = await session("p2");
    try {
      assert.equal((await tool(server, "get_spec", { spec_id: "S3" })).value.match, "exact");
      run(args.admin, ["drop-project", "p2"]);
      // The next project registered takes the freed id; its record has the id the session asks for.
      ingestSpec("p3", "S3", "Another project's record");
      const read = await tool(server, "get_spec", { spec_id: "S3" });
      assert.ok(read.ok, read.text);
      assert.notEqual(read.value.match, "exact", JSON.stringify(read.value));
      assert.match(JSON.stringify(read.value), /Project 'p2' is not registered in this store, so every query answers empty/);
      const write = await tool(server, "ingest_document", { text: "# N2\n\nMeant for p2.\n", doc_id: "N2", axis: "specs" });
      assert.match(write.text, /^project 'p2' is not registered; nothing was written/);
    } finally {
      await server.close();
    }
  });

  await check("an environment dropped under a session reads as empty", async () => {
    ingestSpec("p1", "Q1", "First project in qa", "qa");
    const server = await session("p1");
    try {
      assert.equal((await tool(server, "use_environment", { environment: "qa" })).value.active_environment, "qa");
      assert.equal((await tool(server, "get_spec", { spec_id: "Q1" })).value.match, "exact");
      run(args.admin, ["drop-project", "p1", "--env", "qa"]);
      const read = await tool(server, "get_spec", { spec_id: "Q1" });
      assert.ok(read.ok, read.text);
      assert.notEqual(read.value.match, "exact", JSON.stringify(read.value));
      // Every read of the pair answers as an empty one does, never that a table of it is missing.
      const reads = [
        ["query_specs", { question: "first project" }],
        ["query_bugs", { symptom: "first project" }],
        ["get_bug", { bug_id: "B1" }],
        ["query_code", { question: "first project" }],
        ["query_devops", { question: "first project" }],
        ["list_devops", {}],
        ["recent_devops", {}],
        ["tovik_info", {}],
      ];
      for (const [name, toolArgs] of reads) {
        const answered = await tool(server, name, toolArgs);
        assert.ok(answered.ok, `${name}: ${answered.text}`);
        assert.doesNotMatch(JSON.stringify(answered.value), /table '[^']*' was not found/, name);
      }
    } finally {
      await server.close();
    }
  });

  await check("a scope change sent as a notification holds back the call sent behind it", async () => {
    const server = await session("p1");
    try {
      const notified = { jsonrpc: "2.0", method: "tools/call", params: { name: "use_project", arguments: { project: "p3" } } };
      const flush = call("flush_axis", { axis: "specs" });
      await server.write(`${JSON.stringify(notified)}\n${JSON.stringify(flush)}\n`);
      await server.until(() => server.reply(flush.id) !== undefined, "the flush's answer");
      const answered = outcome(server.reply(flush.id));
      assert.ok(answered.failed, `the flush ran: ${JSON.stringify(answered.value)}`);
      assert.match(answered.text, /^not run: use_project failed: it was sent as a notification/);
      assert.equal((await tool(server, "get_spec", { spec_id: "S1" })).value.match, "exact", "p1/dev was not emptied");
    } finally {
      await server.close();
    }
  });

  await check("a call sent once a failed scope change's JSON is whole, before its line's end, runs", async () => {
    const server = await session("p1");
    try {
      const failing = call("use_project", { project: `p${"x".repeat(200_000)}` });
      const follow = call("tovik_info", {});
      let seen = "";
      const sent = new Promise((done, failed) => {
        const onData = (chunk) => {
          seen += chunk;
          const answers = (line) => { try { return JSON.parse(line).id === failing.id; } catch { return false; } };
          const end = seen.lastIndexOf("\n");
          // Most often the JSON is whole a read before its line's end; else its line tells.
          if (!answers(seen.slice(end + 1)) && !seen.slice(0, Math.max(end, 0)).split("\n").some(answers)) return;
          server.child.stdout.off("data", onData);
          server.write(`${JSON.stringify(follow)}\n`).then(done, failed);
        };
        server.child.stdout.on("data", onData);
      });
      await server.write(`${JSON.stringify(failing)}\n`);
      await sent;
      await server.until(() => server.reply(follow.id) !== undefined, "the follow-up's answer");
      const answered = outcome(server.reply(follow.id));
      assert.ok(answered.ok, answered.text);
      assert.equal(answered.value.project, "p1");
    } finally {
      await server.close();
    }
  });
} catch (error) {
  fail("set-up", error);
} finally {
  rmSync(work, { recursive: true, force: true });
}
finish();
