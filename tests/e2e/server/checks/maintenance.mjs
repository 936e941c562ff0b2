// The memory maintenance tools through the official client: listed with their descriptions,
// administrators only (stdio is the local owner, an anonymous HTTP caller is not), and refusals
// (an environment nobody wrote to among them) that change nothing, so the store stays as the other
// checks expect it.

import assert from "node:assert/strict";

export default async function (client, ctx) {
  const call = async (name, args) => (await client.callTool({ name, arguments: args })).structuredContent;

  await ctx.check(`${ctx.transport}: maintenance tools are listed with their descriptions`, async () => {
    const { tools } = await client.listTools();
    const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
    assert.ok(byName.propose_memory.description.startsWith("Contribute a memory item back into Tovik (write-back, F26).\n"));
    assert.ok(byName.flush_axis.description.startsWith("Admin: clear ONE memory zone (`specs`|`bugs`|`devops`) for this server's\n"));
    assert.ok(byName.rollback_zone.description.startsWith("Admin: roll ONE vector zone (`specs`|`bugs`|`devops`) back to its previous\n"));
    assert.deepEqual(byName.propose_memory.inputSchema.required, ["axis", "doc_id", "title", "body"]);
  });

  if (ctx.transport === "stdio") {
    await ctx.check("stdio: the local owner gets the tools' own refusals", async () => {
      const rollback = await client.callTool({ name: "rollback_zone", arguments: { zone: "specs" } });
      assert.equal(rollback.isError, true, "a rollback that did not happen is a failed call");
      assert.deepEqual(rollback.structuredContent,
        { error: "snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)", zone: "specs" });
      assert.deepEqual(await call("flush_axis", { axis: "bug_memory" }),
        { error: "unknown axis 'bug_memory'; use specs|bugs|devops|code" });
      assert.deepEqual(await call("propose_memory", { axis: "specs", doc_id: "../x", title: "", body: "b" }),
        { error: "invalid id '../x': must match ^[A-Za-z0-9._-]{1,64}$", doc_id: "../x" });
    });

    await ctx.check("stdio: a flush of an environment nobody wrote to is refused, as the commands refuse it", async () => {
      assert.equal((await call("use_environment", { environment: "prdd" })).active_environment, "prdd");
      try {
        const flush = await client.callTool({ name: "flush_axis", arguments: { axis: "specs" } });
        assert.equal(flush.isError, true, JSON.stringify(flush.structuredContent));
        assert.match(flush.structuredContent.error, /^Environment 'prdd' of project '[a-z0-9-]+' is not registered in .+; registered: '[a-z0-9-]+'(, '[a-z0-9-]+')*\.$/);
      } finally {
        await call("use_environment", { environment: "dev" });
      }
      assert.ok((await call("query_specs", { question: "sign in" })).hits.length > 0, "the specs zone is untouched");
    });
  } else {
    await ctx.check("http: an anonymous caller may not maintain the memory", async () => {
      assert.deepEqual(await call("flush_axis", { axis: "specs" }),
        { error: "flush_axis requires an admin credential (tovik.admin)." });
      assert.deepEqual(await call("rollback_zone", { zone: "specs" }),
        { error: "rollback_zone requires an admin credential (tovik.admin)." });
      assert.deepEqual(await call("propose_memory", { axis: "specs", doc_id: "X-1", title: "", body: "b" }),
        { error: "propose_memory requires an admin credential (tovik.admin).", doc_id: "X-1" });
      const hits = await call("query_specs", { question: "sign in" });
      assert.ok(hits.hits.length > 0, "the specs zone is untouched");
    });
  }
}
