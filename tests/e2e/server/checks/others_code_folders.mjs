// Two projects' code folders never overlap on the server's roads either. Over stdio (the local
// owner): a project's first run pins a folder inside another project's folder under the code
// source folder before that project has any; link_code of the other project's folder, which holds
// it, is then refused, naming the way out; once the first project pins its own folder, the binding
// and its sync_source run, and the first project may not read inside it again. The audit tools read no
// folder of the project that another project's code lies in. Over anonymous HTTP these tools are
// refused (checks/binding_and_writeback_tools.mjs). A bound folder swapped for a link to another
// project's folder after both were read: its sync stores none of that folder, and the other
// project's runs go on.

import { spawnSync } from "node:child_process";
import { mkdirSync, realpathSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

import { scaledMs } from "../../../support/mcp_testkit.mjs";

export default async function (client, ctx) {
  const { check, transport, work, env, args } = ctx;
  if (transport !== "stdio") return;
  const owner = "folder-owner";
  const reader = "folder-reader";
  const content = async (name, toolArgs = {}) => (await client.callTool({ name, arguments: toolArgs })).structuredContent;
  const ingest = (project, folder, extra = []) => spawnSync(args.ingest,
    ["code", "--path", folder, "--project", project, "--env", "dev", ...extra],
    { cwd: work, env, encoding: "utf8", timeout: scaledMs(300_000) });
  const codeOf = async (project, question) => {
    await content("use_project", { project });
    const found = await content("query_code", { question, k: 5 });
    await content("use_project", { project: ctx.project });
    return found.hits.map((hit) => hit.doc_id);
  };

  await check("stdio: a folder holding another project's pinned code folder is refused at link_code until it is freed", async () => {
    const sources = join(realpathSync(work), "assets", "code-source");
    const folder = join(sources, owner);
    const vendored = join(folder, "vendor");
    mkdirSync(vendored, { recursive: true });
    writeFileSync(join(vendored, "ledger.py"), "def close_books(period):\n    return period.balance\n");
    writeFileSync(join(folder, "service.py"), "def serve_owner():\n    return 'owner'\n");
    const own = join(sources, reader);
    mkdirSync(own, { recursive: true });
    writeFileSync(join(own, "reader.py"), "def read_reports():\n    return 'reader'\n");
    const read = ingest(reader, vendored);
    assert.equal(read.status, 0, read.stderr);

    const refused = await content("link_code", { project: owner, path: folder, interval: 0 });
    assert.deepEqual(refused, {
      error: `Refusing to bind ${folder} as the code of project '${owner}': it holds the pinned code folder of project ` +
        `'${reader}' (${vendored}). Nothing was bound. Name a folder of its own that no other project's pinned code ` +
        `folder overlaps (tovik-ingest link-code --project ${owner} --path <folder>).`,
    });
    assert.deepEqual(await content("link_source", { project: owner, kind: "code", config: { path: folder } }), refused);
    const bound = (await content("list_sources")).sources.map((row) => `${row.project}::${row.kind}`);
    assert.ok(!bound.includes(`${owner}::code`), JSON.stringify(bound));
    const projects = (await content("list_projects")).projects.map((entry) => entry.project);
    assert.ok(!projects.includes(owner), JSON.stringify(projects));

    const followed = ingest(reader, own, ["--repin", "--yes"]);
    assert.equal(followed.status, 0, followed.stderr);
    assert.deepEqual(await codeOf(reader, "close books"), ["reader.py"]);
    const linked = await content("link_code", { project: owner, path: folder, interval: 0 });
    assert.equal(linked.linked, `${owner}::code`, JSON.stringify(linked));
    assert.equal(linked.held_by_others, undefined);
    assert.deepEqual(await content("sync_source", { project: owner, kind: "code" }),
      { synced: `${owner}::code`, ok: true, exit_code: 0 });
    assert.deepEqual((await codeOf(owner, "serve owner")).sort(), ["service.py", "vendor/ledger.py"]);
    // From now on the folder inside it is the owner's: the reader may not read it again.
    const again = ingest(reader, vendored, ["--yes"]);
    assert.equal(again.status, 1, again.stderr);
    assert.ok(again.stderr.includes(`Refusing to read ${vendored} as the code of project '${reader}': it lies in the ` +
      `pinned code folder of project '${owner}' (${folder})`), again.stderr);
    assert.deepEqual(await codeOf(reader, "close books"), ["reader.py"]);
    assert.deepEqual(await content("unlink_source", { project: owner, kind: "code" }), { unlinked: `${owner}::code` });
  });

  await check("stdio: a bound folder swapped for a link to another project's folder after both were read gives it nothing", async () => {
    const base = realpathSync(work);
    const intruder = "swap-intruder";
    const bound = join(base, "assets", "code-source", intruder);
    mkdirSync(bound, { recursive: true });
    writeFileSync(join(bound, "own.py"), "def intrude():\n    return 'intruder'\n");
    const linked = await content("link_code", { project: intruder, path: bound, interval: 0 });
    assert.equal(linked.linked, `${intruder}::code`, JSON.stringify(linked));
    assert.deepEqual(await content("sync_source", { project: intruder, kind: "code" }),
      { synced: `${intruder}::code`, ok: true, exit_code: 0 });
    const owner = "swap-owner";
    const folder = join(base, "swap-owner-code");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "vault.py"), "def open_vault():\n    return 'owner only'\n");
    assert.equal(ingest(owner, folder).status, 0);
    renameSync(bound, `${bound}.old`);
    symlinkSync(folder, bound);
    try {
      const synced = await content("sync_source", { project: intruder, kind: "code" });
      assert.ok(synced.error || synced.ok === false, JSON.stringify(synced));
      assert.deepEqual(await codeOf(intruder, "open vault"), ["own.py"]);
      writeFileSync(join(folder, "later.py"), "def later_vault():\n    return 'owner'\n");
      const again = ingest(owner, folder);
      assert.equal(again.status, 0, again.stderr);
      assert.deepEqual((await codeOf(owner, "open vault")).sort(), ["later.py", "vault.py"]);
    } finally {
      rmSync(bound, { force: true });
      renameSync(`${bound}.old`, bound);
      await content("unlink_source", { project: intruder, kind: "code" });
    }
  });

  await check("stdio: the audit reads no folder of the project that another project's code lies in", async () => {
    const sources = join(realpathSync(work), "assets", "code-source");
    const folder = join(sources, ctx.project);
    const pricing = join(folder, "code", "services", "pricing");
    mkdirSync(pricing, { recursive: true });
    for (const name of ["cart.py", "tax.py", "shipping.py"]) writeFileSync(join(pricing, name), "def total():\n    return 0\n");
    const missing = async () => (await content("audit_spec", { spec_id: "US-101" })).issues
      .filter((issue) => issue.type === "status" && issue.description.includes("declared files are missing"));
    try {
      assert.deepEqual(await missing(), []);
      const read = ingest("folder-visitor", join(folder, "code"));
      assert.equal(read.status, 0, read.stderr);
      const now = await missing();
      assert.equal(now.length, 1, JSON.stringify(now));
      assert.match(now[0].description, /3 of 3 declared files are missing/);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
}
