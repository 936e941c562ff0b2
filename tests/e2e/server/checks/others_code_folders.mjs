// A folder another project's code was ingested from counts as that project's folder on the server's
// roads too. Over stdio (the local owner): a project reads a folder inside another project's folder
// under the code source folder; link_code of that folder names what the first project serves of it
// and how to remove it, sync_source of it is refused without ingesting anything, and once the
// first project follows its own folder the sync runs. Over anonymous HTTP these tools are refused
// (checks/binding_and_writeback_tools.mjs).

import { spawnSync } from "node:child_process";
import { mkdirSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

export default async function (client, ctx) {
  const { check, transport, work, env, args } = ctx;
  if (transport !== "stdio") return;
  const owner = "folder-owner";
  const reader = "folder-reader";
  const content = async (name, toolArgs = {}) => (await client.callTool({ name, arguments: toolArgs })).structuredContent;
  const ingest = (project, folder, extra = []) => spawnSync(args.ingest,
    ["code", "--path", folder, "--project", project, "--env", "dev", ...extra],
    { cwd: work, env, encoding: "utf8", timeout: 300_000 });
  const codeOf = async (project, question) => {
    await content("use_project", { project });
    const found = await content("query_code", { question, k: 5 });
    await content("use_project", { project: ctx.project });
    return found.hits.map((hit) => hit.doc_id);
  };

  await check("stdio: a folder holding where another project's code came from is named at link_code and refused at sync_source", async () => {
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

    const removal = `tovik-ingest code --project ${reader} --env dev --path ${own} --yes`;
    const linked = await content("link_code", { project: owner, path: folder, interval: 0 });
    assert.deepEqual(linked.held_by_others, [
      `Project '${reader}' still holds 1 code document(s) in dev read from ${vendored}, inside ${folder}, whose syncs ` +
      `are refused until they are gone; a run of its own folder removes them when confirmed: ${removal}`,
    ]);
    const refused = await content("sync_source", { project: owner, kind: "code" });
    assert.equal(refused.ok, false, JSON.stringify(refused));
    assert.equal(refused.exit_code, 2);  // a refusal of the binding, never retried
    assert.ok(refused.reason.includes(`Refusing to read ${folder} as the code of project '${owner}': it holds the ` +
      `folders other projects' code was ingested from: ${reader} (${vendored}). Nothing was ingested or removed.`),
    refused.reason);
    const projects = (await content("list_projects")).projects.map((entry) => entry.project);
    assert.ok(!projects.includes(owner), JSON.stringify(projects));  // refused before it was registered

    const followed = ingest(reader, own, ["--yes"]);
    assert.equal(followed.status, 0, followed.stderr);
    assert.deepEqual(await codeOf(reader, "close books"), ["reader.py"]);
    assert.equal((await content("link_code", { project: owner, path: folder, interval: 0 })).held_by_others, undefined);
    assert.deepEqual(await content("sync_source", { project: owner, kind: "code" }),
      { synced: `${owner}::code`, ok: true, exit_code: 0 });
    assert.deepEqual((await codeOf(owner, "serve owner")).sort(), ["service.py", "vendor/ledger.py"]);
    assert.deepEqual(await content("unlink_source", { project: owner, kind: "code" }), { unlinked: `${owner}::code` });
  });
}
