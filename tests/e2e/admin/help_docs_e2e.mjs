// End to end: the real tovik-admin seeds the bundled user guide into a fresh store, then the real
// tovik-server, driven by the official MCP client over stdio, answers tovik_docs from it.
//   node help_docs_e2e.mjs --admin <tovik-admin> --server <tovik-server> --node-modules <dir>

import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

import { loadSdk, makeChecker, parseArgs, scaledMs } from "../../support/mcp_testkit.mjs";

const args = parseArgs();
const { Client, StdioClientTransport } = loadSdk(args["node-modules"]);
const { check, finish } = makeChecker();

const work = mkdtempSync(join(tmpdir(), "tovik-help-e2e-"));
const env = {
  ...Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^(TOVIK_|GH_TOKEN$|GITHUB_TOKEN$)/.test(name))),
  TOVIK_HOME: join(work, "home"),
  TOVIK_EMBED_MODEL: "tovik/hashed-ngrams-384",
  TOVIK_CODE_EMBED_MODEL: "tovik/hashed-ngrams-384",
  TOVIK_RERANK_ENABLED: "false",
  TOVIK_QUERY_EXPANSION_ENABLED: "false",
  TOVIK_GRAPH_AGENTIC_MODEL: "",
};

// The guide's project as a row of `list-projects`.
const helpRow = /^[0-9]{3} +tovik-help /m;

function adminWith(extraEnv, ...argv) {
  return spawnSync(args.admin, argv, { cwd: work, env: { ...env, ...extraEnv }, encoding: "utf8", timeout: scaledMs(300_000) });
}

function admin(...argv) {
  return adminWith({}, ...argv);
}

async function askDocs(question) {
  const transport = new StdioClientTransport({ command: args.server, args: ["--project", "shop"], env, cwd: work, stderr: "ignore" });
  const client = new Client({ name: "help-docs-e2e", version: "1.0.0" });
  await client.connect(transport);
  try {
    const result = await client.callTool({ name: "tovik_docs", arguments: { question, k: 3 } });
    return { ...result.structuredContent, failed: result.isError === true };
  } finally {
    await client.close();
  }
}

try {
  await check("before seeding, tovik_docs is a failed call that says how to seed the guide", async () => {
    const reply = await askDocs("how do I link a code folder");
    assert.equal(reply.failed, true, JSON.stringify(reply));
    assert.match(reply.error, /not seeded yet; run `tovik-admin seed-help`/);
  });

  await check("a seeding whose model cannot be had fails before it registers the guide's project", async () => {
    // The hub is a closed loopback port: the model can be neither found nor fetched.
    const run = adminWith({ TOVIK_EMBED_MODEL: "absent-org/absent-model", HF_ENDPOINT: "http://127.0.0.1:9" }, "seed-help");
    assert.notEqual(run.status, 0, run.stderr);
    assert.match(run.stderr, /Embedding model 'absent-org\/absent-model' is not available/);
    assert.doesNotMatch(admin("list-projects").stdout, helpRow);
    const reply = await askDocs("how do I link a code folder");
    assert.equal(reply.failed, true, JSON.stringify(reply));
    assert.match(reply.error, /not seeded yet; run `tovik-admin seed-help`/);
  });

  await check("on a registered but empty guide, tovik_docs still says how to seed it", async () => {
    const empty = join(work, "empty-guide");
    mkdirSync(empty);
    const run = admin("seed-help", "--docs", empty);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stderr, /seeded tovik-help from .* \(0 doc\(s\)\)/);
    assert.match(admin("list-projects").stdout, helpRow);
    const reply = await askDocs("how do I link a code folder");
    assert.equal(reply.failed, true, JSON.stringify(reply));
    assert.match(reply.error, /not seeded yet; run `tovik-admin seed-help`/);
  });

  await check("seed-help seeds the bundled guide once", async () => {
    let run = admin("seed-help");
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stderr, /seeded tovik-help from the bundled guide \([1-9][0-9]* doc\(s\)\)/);
    assert.equal(run.stdout, "");
    run = admin("seed-help");
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stderr, /tovik-help already seeded — use --force to re-ingest\./);
    assert.doesNotMatch(run.stderr, /seeded tovik-help from/);
  });

  await check("tovik_docs answers from the seeded guide", async () => {
    const reply = await askDocs("how do I link a code folder");
    assert.equal(reply.failed, false);
    assert.equal(reply.source, "tovik-help (built-in user guide)");
    assert.ok(reply.hits.length > 0, JSON.stringify(reply));
    assert.match(reply.hits[0].text, /tovik-ingest link-code --project/);
  });

  await check("the operator's project is untouched", async () => {
    const run = admin("list-projects");
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /tovik-help/);
    assert.doesNotMatch(run.stdout, /shop/);
  });
} finally {
  rmSync(work, { recursive: true, force: true });
}
finish();
