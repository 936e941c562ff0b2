// The examples of the README and of the pages under docs/, run as a new user would from the top of
// a clone: the shell block that ingests the sample project, the IDE configuration (its JSON parsed
// and the server started with exactly its command, arguments and environment), the demo's client
// on that store, the HTTP command and the container wrapper run from the build tree.
//   node readme_e2e.mjs --readme <README.md> --apps <build/apps> --examples <examples>
//                       --node-modules <dir>
// The clone is a temporary folder whose build/apps and examples link to this build's, so
// nothing is written into the checkout. Exit 0 when every check passes, 1 on a failure.

import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import assert from "node:assert/strict";

import { loadSdk, makeChecker, parseArgs, startHttpServerProcess, stopHttpServerProcess } from "../../support/mcp_testkit.mjs";

const args = parseArgs();
const { Client, StdioClientTransport, StreamableHTTPClientTransport } = loadSdk(args["node-modules"]);
const { check, fail, finish } = makeChecker();

// The README's indented code blocks, each as its text without the indentation.
function codeBlocks(markdown) {
  const blocks = [];
  let current = null;
  let previousBlank = true;
  for (const line of markdown.split("\n")) {
    const indented = /^( {4}|\t)/.test(line);
    if (current && (indented || line.trim() === "")) {
      current.push(line.replace(/^( {4}|\t)/, ""));
    } else if (!current && indented && previousBlank) {
      current = [line.replace(/^( {4}|\t)/, "")];
    } else if (current) {
      blocks.push(current.join("\n").trimEnd());
      current = null;
    }
    if (!current && indented === false) previousBlank = line.trim() === "";
  }
  if (current) blocks.push(current.join("\n").trimEnd());
  return blocks;
}

function blockWith(blocks, text) {
  const found = blocks.filter((block) => block.includes(text));
  assert.equal(found.length, 1, `exactly one README block holds ${text}`);
  return found[0];
}

const docs = join(dirname(resolve(args.readme)), "docs");
const pages = [resolve(args.readme), ...readdirSync(docs).filter((name) => name.endsWith(".md")).map((name) => join(docs, name))];
const blocks = pages.flatMap((page) => codeBlocks(readFileSync(page, "utf8")));
const clone = mkdtempSync(join(tmpdir(), "tovik-readme-"));
mkdirSync(join(clone, "build"));
symlinkSync(resolve(args.apps), join(clone, "build", "apps"));
symlinkSync(resolve(args.examples), join(clone, "examples"));
// A new user's shell: a home of its own, no Tovik variables.
const shellEnv = {
  ...Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^(TOVIK_|HF_|GH_TOKEN$|GITHUB_TOKEN$)/.test(name))),
  HOME: join(clone, "home"),
};
mkdirSync(shellEnv.HOME);

async function queries(client, label) {
  const info = (await client.callTool({ name: "tovik_info", arguments: {} })).structuredContent;
  assert.equal(info.project, "larkspur", label);
  assert.equal(info.note, undefined, `${label}: ${info.note}`);
  const specs = (await client.callTool({ name: "query_specs", arguments: { question: "apply a discount code at checkout" } })).structuredContent;
  assert.ok(specs.hits.some((hit) => hit.doc_id === "US-102"), JSON.stringify(specs.hits.map((hit) => hit.doc_id)));
  const code = (await client.callTool({ name: "query_code", arguments: { question: "idempotent webhook handler" } })).structuredContent;
  assert.ok(code.hits.length > 0, `${label}: code answers`);
}

try {
  const ingest = blockWith(blocks, "tovik-ingest specs");
  // The variables the ingest example sets in its shell, for the examples run in that shell.
  const exports = ingest.split("\n").filter((line, i, all) => line.startsWith("export") || all[i - 1]?.endsWith("\\")).join("\n");
  await check("README: the ingest commands build the sample store", async () => {
    const run = spawnSync("bash", ["-e", "-c", ingest], { cwd: clone, env: shellEnv, encoding: "utf8", timeout: 300_000 });
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stderr, /Ingesting 7 specs document\(s\)/);
    assert.match(run.stderr, /Ingesting 9 code document\(s\)/);
  });

  await check("README: a later run without --path reads the setting's folder, and stops where it is missing", async () => {
    const readme = readFileSync(resolve(args.readme), "utf8").replace(/\s+/g, " ");
    assert.match(readme, /every later run of that axis ingests it again, whichever folder that run is given; a run given no `--path` reads the axis's setting folder/);
    assert.match(readme, /stops with "specs source directory not found" and ingests nothing, remembered folders included/);
    const run = spawnSync("bash", ["-e", "-c", `${exports}\nbuild/apps/tovik-ingest specs --project larkspur`],
      { cwd: clone, env: shellEnv, encoding: "utf8", timeout: 120_000 });
    assert.equal(run.status, 1, run.stderr);
    assert.match(run.stderr, /^specs source directory not found: assets\/specs-source \(from TOVIK_SPECS_SOURCE_DIR/m);
  });

  await check("README: the IDE configuration starts the server on that store", async () => {
    const config = JSON.parse(blockWith(blocks, '"servers"').replaceAll("/path/to/tovik", clone));
    const server = config.servers.tovik;
    assert.equal(server.type, "stdio");
    // An IDE passes the configured variables over a minimal environment of its own.
    const client = new Client({ name: "readme-ide", version: "1.0.0" });
    await client.connect(new StdioClientTransport({
      command: server.command, args: server.args, env: { PATH: process.env.PATH, HOME: shellEnv.HOME, ...server.env }, stderr: "ignore",
    }));
    try {
      await queries(client, "stdio");
    } finally {
      await client.close();
    }
  });

  await check("demo client: labels what it sends and lists the code collection", async () => {
    const config = JSON.parse(blockWith(blocks, '"servers"').replaceAll("/path/to/tovik", clone));
    const demo = spawnSync(process.execPath, [join(resolve(args.readme), "..", "scripts", "demo_client.mjs"),
      "--server", config.servers.tovik.command, "--project", "larkspur", "--node-modules", args["node-modules"]], {
      env: { ...shellEnv, ...config.servers.tovik.env }, encoding: "utf8", timeout: 120_000,
    });
    assert.equal(demo.status, 0, demo.stderr);
    assert.match(demo.stdout, /^Collections: specs 001_dev_specs, bugs 001_dev_bug_memory, devops 001_dev_devops, code 001_dev_code$/m);
    assert.match(demo.stdout, /^query_bugs: totals are off by one cent between cart and payment$/m);
    assert.match(demo.stdout, /^query_devops: open work on guest checkout$/m);
  });

  await check("docs: the golden-set example scores against the sample store", async () => {
    const golden = join(clone, "golden.yaml");
    writeFileSync(golden, `${blockWith(blocks, "- q: ")}\n`);
    const run = spawnSync("bash", ["-e", "-c", `${exports}\nTOVIK_PROJECT=larkspur build/apps/tovik-eval run --set golden.yaml -k 5 -o eval.json`],
      { cwd: clone, env: shellEnv, encoding: "utf8", timeout: 120_000 });
    assert.equal(run.status, 0, run.stderr);
    const report = JSON.parse(readFileSync(join(clone, "eval.json"), "utf8"));
    assert.equal(report.n, 1);
    assert.deepEqual(report.aggregate.overall, { recall_at_k: 1.0, mrr: 1.0, hit_at_1: 1.0, n: 1 });
  });

  await check("docs: the container wrapper runs a command of the build tree", async () => {
    const boot = blockWith(blocks, "tovik-boot tovik-admin list-projects");
    const run = spawnSync("bash", ["-e", "-c", `${exports}\n${boot}`], { cwd: clone, env: shellEnv, encoding: "utf8", timeout: 120_000 });
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /larkspur/);
  });

  await check("docs: the HTTP command serves the same store", async () => {
    const command = blockWith(blocks, "build/apps/tovik-server --http --host 127.0.0.1");
    assert.match(command, /--port 8080/);
    // The shell of the ingest example, then the command on a free port.
    const server = await startHttpServerProcess("bash", ["-c", `${exports}\nexec ${command.replace("--port 8080", "--port 0")}`],
      { cwd: clone, env: shellEnv });
    try {
      const client = new Client({ name: "readme-http", version: "1.0.0" });
      await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`)));
      try {
        await queries(client, "http");
      } finally {
        await client.close();
      }
    } finally {
      await stopHttpServerProcess(server);
    }
  });

  await check("README: tovik_docs answers from the user guide once the seeding command ran", async () => {
    const config = JSON.parse(blockWith(blocks, '"servers"').replaceAll("/path/to/tovik", clone));
    const server = config.servers.tovik;
    const docs = async () => {
      const client = new Client({ name: "readme-docs", version: "1.0.0" });
      await client.connect(new StdioClientTransport({
        command: server.command, args: server.args, env: { PATH: process.env.PATH, HOME: shellEnv.HOME, ...server.env }, stderr: "ignore",
      }));
      try {
        return (await client.callTool({ name: "tovik_docs", arguments: { question: "how do I ingest my specs?" } })).structuredContent;
      } finally {
        await client.close();
      }
    };
    assert.match((await docs()).error, /^tovik-help corpus not seeded yet; run `tovik-admin seed-help`/);
    const seed = blockWith(blocks, "tovik-admin seed-help");
    const run = spawnSync("bash", ["-e", "-c", `${exports}\n${seed}`], { cwd: clone, env: shellEnv, encoding: "utf8", timeout: 300_000 });
    assert.equal(run.status, 0, run.stderr);
    const answer = await docs();
    assert.equal(answer.error, undefined, answer.error);
    assert.ok(answer.hits.length > 0, JSON.stringify(answer));
  });
} catch (error) {
  fail("setup", error);
} finally {
  rmSync(clone, { recursive: true, force: true });
}
finish();
