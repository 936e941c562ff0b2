// What a caller is told about its scope: the access it really has, refused writes as failed
// calls, and a project the store does not know named in every answer.

import assert from "node:assert/strict";

import { loadSdk } from "../../../support/mcp_testkit.mjs";

export default async function (client, ctx) {
  const { check, transport, project } = ctx;
  const access = transport === "stdio" ? "write" : "read";

  await check(`${transport}: list_projects claims the access the caller has`, async () => {
    const listed = (await client.callTool({ name: "list_projects", arguments: {} })).structuredContent;
    assert.ok(listed.projects.length > 0);
    for (const entry of listed.projects) assert.equal(entry.access, access, JSON.stringify(entry));
    const chosen = (await client.callTool({ name: "use_project", arguments: { project } })).structuredContent;
    assert.deepEqual(chosen, { active_project: project, access });
  });

  if (transport === "http") {
    await check("http: a refused write is a failed call that keeps its error object", async () => {
      const result = await client.callTool({ name: "default_project", arguments: { project: "other" } });
      assert.equal(result.isError, true);
      assert.deepEqual(result.structuredContent, { error: "setting default_project requires an admin credential (tovik.admin)." });
    });
    return;
  }

  await check("stdio: a mistyped --project is named in tovik_info, list_projects and query results", async () => {
    const { Client, StdioClientTransport } = loadSdk(ctx.args["node-modules"]);
    const typo = new Client({ name: "server-e2e-typo", version: "1.0.0" });
    await typo.connect(new StdioClientTransport({
      command: ctx.args.server, args: ["--project", "larkpsur", "--env", "dev"], env: ctx.env, cwd: ctx.work, stderr: "ignore",
    }));
    try {
      const info = (await typo.callTool({ name: "tovik_info", arguments: {} })).structuredContent;
      assert.match(info.note, /^Project 'larkpsur' is not registered in this store, so every query answers empty\. Registered projects: \[.*'larkspur'.*\]\./);
      const listed = (await typo.callTool({ name: "list_projects", arguments: {} })).structuredContent;
      assert.match(listed.note, /^local multi-project \(trusted local owner; authz off\)\. Project 'larkpsur' is not registered/);
      const hits = (await typo.callTool({ name: "query_specs", arguments: { question: "discount code" } })).structuredContent;
      assert.deepEqual(hits.hits, []);
      assert.equal(hits.note, info.note);
    } finally {
      await typo.close();
    }
  });
}
