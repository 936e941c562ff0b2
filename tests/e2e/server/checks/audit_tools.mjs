// The audit tools over the sample project's specs. The server's code root is its working folder,
// which holds no folder of the project, so every implemented spec with files is high drift there.
import assert from "node:assert/strict";

const REPORT_KEYS = ["spec_id", "kind", "lifecycle", "template_compliance", "severity", "has_drift", "issues"];
const ISSUE_KEYS = ["type", "severity", "description", "suggested_action", "details"];

export default async function auditTools(client, { check }) {
  const call = async (name, args) => (await client.callTool({ name, arguments: args })).structuredContent;

  await check("audit tools: listed in their place with their parameters", async () => {
    const { tools } = await client.listTools();
    const names = tools.map((tool) => tool.name);
    const at = names.indexOf("audit_spec");
    assert.deepEqual(names.slice(at, at + 3), ["audit_spec", "audit_spec_behavior", "audit_implemented_specs"]);
    const auditSpec = tools[at];
    assert.ok(auditSpec.description.startsWith("Run drift checks against a single spec.\n"));
    assert.deepEqual(Object.keys(auditSpec.inputSchema.properties), ["spec_id", "deep", "model"]);
    assert.deepEqual(auditSpec.inputSchema.required, ["spec_id"]);
  });

  await check("audit_spec: a story whose declared files are missing is high drift", async () => {
    const report = await call("audit_spec", { spec_id: "US-101" });
    assert.deepEqual(Object.keys(report), REPORT_KEYS);
    assert.equal(report.severity, "high");
    assert.equal(report.has_drift, true);
    assert.deepEqual(Object.keys(report.issues[0]), ISSUE_KEYS);
    assert.equal(report.issues[0].type, "status");
    assert.match(report.issues[0].description, /^Spec US-101 is `implemented` but 3 of 3 declared files are missing/);
    assert.deepEqual(report.issues[0].details.missing, report.issues[0].details.declared);
  });

  await check("audit_spec: an unknown spec is a failed call with its error object, even with deep", async () => {
    const result = await client.callTool({ name: "audit_spec", arguments: { spec_id: "US-999", deep: true } });
    assert.equal(result.isError, true);
    assert.deepEqual(result.structuredContent,
      { spec_id: "US-999", error: "Spec 'US-999' not found in the active project's specs collection." });
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  });

  await check("audit_spec: deep without a usable runner adds the low note and keeps the grade", async () => {
    const report = await call("audit_spec", { spec_id: "EPIC-7", deep: true, model: "" });
    assert.equal(report.severity, "none");
    assert.equal(report.has_drift, true);
    assert.equal(report.issues.length, 1);
    assert.equal(report.issues[0].type, "behavior");
    assert.equal(report.issues[0].severity, "low");
    assert.match(report.issues[0].description, /\(requested model: default\)\. Cheap-only results returned\.$/);
  });

  await check("audit_spec_behavior: no usable runner is a failed call naming the model", async () => {
    const result = await client.callTool({ name: "audit_spec_behavior", arguments: { spec_id: "US-101" } });
    assert.equal(result.isError, true);
    assert.deepEqual(Object.keys(result.structuredContent), ["spec_id", "error"]);
    assert.match(result.structuredContent.error, /^Runner unavailable for model='openai\/gpt-5-mini'\. /);
  });

  await check("audit_implemented_specs: only implemented specs, counted", async () => {
    const result = await call("audit_implemented_specs", {});
    assert.deepEqual(Object.keys(result), ["project", "environment", "total_audited", "with_drift", "reports"]);
    const ids = result.reports.map((report) => report.spec_id).sort();
    assert.deepEqual(ids, ["ADR-001", "ADR-002", "US-101", "US-102"]);
    assert.equal(result.total_audited, 4);
    assert.equal(result.with_drift, 4);
    for (const report of result.reports) assert.equal(report.lifecycle, "implemented");
  });
}
