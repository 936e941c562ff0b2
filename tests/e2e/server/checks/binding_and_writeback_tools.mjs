// The source-binding and DevOps write-back tools over the transport of this run. Over stdio the
// caller is the local owner: it links a code folder inside the scratch project's own folder under
// the code source folder (so the sample project's axes stay as they were), lists, syncs and unlinks
// it, and gets a preview from the board writer of a bound board (write mode "off"). Over anonymous
// HTTP the admin tools refuse and list_sources still answers.

import { spawnSync } from "node:child_process";
import { mkdirSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

import { scaledMs } from "../../../support/mcp_testkit.mjs";

const OWN_TOOLS = ["link_devops", "link_source", "link_code", "devops_add_comment", "devops_update_state",
  "devops_create_task", "list_sources", "unlink_source", "sync_source"];

export default async function (client, ctx) {
  const { check, transport, work } = ctx;
  const project = "scratch-bindings";
  const content = async (name, args = {}) => (await client.callTool({ name, arguments: args })).structuredContent;

  await check(`${transport}: the binding and write-back tools are listed in their places`, async () => {
    const names = (await client.listTools()).tools.map((tool) => tool.name);
    assert.deepEqual(names.filter((name) => OWN_TOOLS.includes(name)), OWN_TOOLS);
  });

  if (transport === "http") {
    await check("http: anonymous callers list bindings but cannot change them", async () => {
      assert.deepEqual(await content("link_code", { project, path: "anywhere" }),
        { error: "link_code requires an admin credential." });
      assert.deepEqual(await content("devops_add_comment", { work_item_id: "1", text: "x" }),
        { error: "DevOps write-back requires an admin credential." });
      assert.deepEqual((await content("list_sources")).known_kinds, ["code", "devops"]);
    });
    return;
  }

  await check("stdio: link a code folder, list it, sync it now, unlink it", async () => {
    const path = `assets/code-source/${project}/linked-code`;
    const folder = join(work, path);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "shipping.py"), "def quote_shipping_rate(parcel):\n    return parcel.weight * 2\n");
    const refused = await content("link_code", { project, path: `assets/code-source/${ctx.project}`, interval: 0 });
    assert.match(refused.error, /is outside the folders a binding of project 'scratch-bindings' may name\. A project binds only folders inside <root>\/scratch-bindings for a binding root in force \(TOVIK_CODE_SOURCE_DIR, then each TOVIK_INGEST_PATH_ROOTS entry\): /);
    // Stored resolved against the server's working directory, so a scheduler started elsewhere reads it.
    const linked = await content("link_code", { project, path, interval: 0 });
    assert.deepEqual(linked, { linked: `${project}::code`, path: join(realpathSync(work), path), interval: 0,
      location: "local", next: `sync_source('${project}','code') for the first ingest` });
    const listed = await content("list_sources");
    assert.deepEqual(listed.sources.map((row) => [row.project, row.kind, row.pat_env]), [[project, "code", ""]]);
    const synced = await content("sync_source", { project, kind: "code" });
    assert.deepEqual(synced, { synced: `${project}::code`, ok: true, exit_code: 0 });
    await content("use_project", { project });
    const hits = await content("query_code", { question: "quote shipping rate for a parcel", k: 3 });
    await content("use_project", { project: ctx.project });
    assert.ok(hits.hits.some((hit) => hit.doc_id.endsWith("shipping.py")), JSON.stringify(hits.hits.map((h) => h.doc_id)));

    // Bound to another folder: the project's code folder is pinned, and only the operator's --repin
    // names another, which the refusal says; the sync then removes nothing of what the first folder
    // gave until a person confirms the new folder with --yes.
    const otherPath = `assets/code-source/${project}/other-code`;
    mkdirSync(join(work, otherPath), { recursive: true });
    writeFileSync(join(work, otherPath, "billing.py"), "def invoice_total(lines):\n    return sum(lines)\n");
    const other = join(realpathSync(work), otherPath);
    const pinned = await content("link_code", { project, path: otherPath, interval: 0 });
    assert.ok(pinned.error.endsWith(`(tovik-ingest link-code --project ${project} --path ${other} --repin).`), pinned.error);
    const relinked = spawnSync(ctx.args.ingest, ["link-code", "--project", project, "--path", other, "--interval", "0", "--repin"], {
      cwd: work, env: ctx.env, encoding: "utf8", timeout: scaledMs(300_000),
    });
    assert.equal(relinked.status, 0, relinked.stderr);
    assert.ok(relinked.stderr.includes(`Replaced ${project}::code, which read ${join(realpathSync(work), path)};`), relinked.stderr);
    const waiting = await content("sync_source", { project, kind: "code" });
    assert.match(waiting.reason, /^the ingest waits for a person's --yes: .*Refusing to remove 1 code document\(s\) ingested from /);
    assert.deepEqual(waiting, { synced: `${project}::code`, ok: false, exit_code: 1, reason: waiting.reason });
    await content("use_project", { project });
    const kept = await content("query_code", { question: "quote shipping rate for a parcel", k: 3 });
    await content("use_project", { project: ctx.project });
    assert.ok(kept.hits.some((hit) => hit.doc_id.endsWith("shipping.py")), JSON.stringify(kept.hits.map((h) => h.doc_id)));
    const confirmed = spawnSync(ctx.args.ingest, ["code", "--path", join(work, otherPath), "--project", project, "--env", "dev", "--yes"], {
      cwd: work, env: ctx.env, encoding: "utf8", timeout: scaledMs(300_000),
    });
    assert.equal(confirmed.status, 0, confirmed.stderr);
    assert.deepEqual(await content("sync_source", { project, kind: "code" }), { synced: `${project}::code`, ok: true, exit_code: 0 });
    assert.deepEqual(await content("unlink_source", { project, kind: "code" }), { unlinked: `${project}::code` });
    // A null configuration is an empty one.
    assert.deepEqual(await content("link_source", { project, kind: "code", config: null, interval: 0 }),
      { linked: `${project}::code`, interval: 0 });
    assert.deepEqual(await content("unlink_source", { project, kind: "code" }), { unlinked: `${project}::code` });
    assert.deepEqual(await content("link_code", { project, path: "/" }),
      { error: "path traversal denied: root paths are not allowed" });
  });

  await check("stdio: the board writer previews for a bound board while writes are off", async () => {
    const unbound = await content("devops_create_task", { parent_id: "WI-1201", title: "Check rounding", source: "e2e" });
    assert.deepEqual(unbound, { error: `project '${ctx.project}' has no DevOps board binding; link its board with link_devops first.` });
    await content("link_devops", { project: ctx.project, root_id: 1201, interval: 0 });
    const preview = await content("devops_create_task", { parent_id: "WI-1201", title: "Check rounding", source: "e2e" });
    await content("unlink_source", { project: ctx.project, kind: "devops" });
    assert.deepEqual(preview, { applied: false, action: "create_task",
      reason: "devops_write is 'off' — board writes are disabled.", source: "e2e",
      detail: { parent_id: 1201, title: "Check rounding", description: "[tovik:e2e]" } });
  });
}
