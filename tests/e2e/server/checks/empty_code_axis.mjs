// A code axis that holds nothing: a first code ingest of a tree without one file the axis reads
// (a shell-only repository) ingests nothing, says why and fails; query_code on that project then
// says in its note that the axis holds nothing, while a filled axis answers without one.

import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

import { scaledMs } from "../../../support/mcp_testkit.mjs";

export default async function (client, ctx) {
  const { check, transport, work, env, args } = ctx;
  const project = "shell-only";
  const content = async (name, toolArgs = {}) => (await client.callTool({ name, arguments: toolArgs })).structuredContent;

  await check(`${transport}: a tree the code axis cannot read ingests nothing, and query_code says the axis is empty`, async () => {
    const folder = join(work, "shell-only-repo");
    mkdirSync(join(folder, "scripts"), { recursive: true });
    for (const name of ["build.sh", "deploy.sh", "scripts/lint.sh"]) writeFileSync(join(folder, name), "#!/bin/sh\necho ok\n");
    const run = spawnSync(args.ingest, ["code", "--path", folder, "--project", project, "--env", "dev"], {
      cwd: work, env, encoding: "utf8", timeout: scaledMs(300_000),
    });
    assert.equal(run.status, 1, run.stderr);
    assert.ok(run.stderr.includes(`No code files found at ${folder} — nothing to ingest.`), run.stderr);
    assert.match(run.stderr, /Nothing was ingested: the code axis reads only \.cs, \.ts, \.tsx, .*\.svelte files up to 400 kB that are not generated or minified; it skipped 3 file\(s\): \.sh 3\./);
    assert.doesNotMatch(run.stderr, /up to date/);

    await content("use_project", { project });
    const empty = await content("query_code", { question: "deploy script", k: 3 });
    await content("use_project", { project: ctx.project });
    assert.deepEqual(empty.hits, []);
    assert.deepEqual(Object.keys(empty), ["axis", "project", "environment", "note", "language_filter", "question", "hits"]);
    assert.match(empty.note, /^The code axis of project 'shell-only' \(environment 'dev'\) holds no documents, so every query answers empty\. Ingest a source tree with `tovik-ingest code --project shell-only --env dev --path <folder>`/);

    const filled = await content("query_code", { question: "idempotent webhook handler", k: 3 });
    assert.ok(filled.hits.length > 0);
    assert.equal(filled.note, undefined);
  });
}
