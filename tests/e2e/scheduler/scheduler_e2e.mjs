// End to end: a code folder ingested once and bound by `tovik-ingest link-code` with a short
// interval; a stdio tovik-server started with the scheduler enabled keeps it current, so a file
// added afterwards is answered by query_code a few polls later. Meanwhile `tovik-scheduler --location local --once`
// finds the lock held and leaves; when the client closes, the server removes its lock.
//   node scheduler_e2e.mjs --apps <build/apps> --node-modules <dir>

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

import { eventually, loadSdk, makeChecker, parseArgs, within } from "../../support/mcp_testkit.mjs";

const args = parseArgs();
const apps = resolve(args.apps);
const { Client, StdioClientTransport } = loadSdk(args["node-modules"]);
const { check, fail, finish } = makeChecker();
const PROJECT = "tidewater";

const work = mkdtempSync(join(tmpdir(), "tovik-scheduler-e2e-"));
const persist = join(work, "data");
// A project binds folders only inside its own folder under a binding root.
const code = join(work, "code", PROJECT);
const env = {
  ...Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^(TOVIK_|GH_TOKEN$|GITHUB_TOKEN$)/.test(name))),
  HOME: join(work, "user"),
  TOVIK_HOME: join(work, "home"),
  TOVIK_PERSIST_DIR: persist,
  TOVIK_CODE_SOURCE_DIR: join(work, "code"),
  TOVIK_EMBED_MODEL: "tovik/hashed-ngrams-384",
  TOVIK_CODE_EMBED_MODEL: "tovik/hashed-ngrams-384",
  TOVIK_RERANK_ENABLED: "false",
  TOVIK_QUERY_EXPANSION_ENABLED: "false",
  TOVIK_GRAPH_AGENTIC_MODEL: "",
  TOVIK_SCHED_ENABLED: "1",
  TOVIK_SCHED_STARTUP_DELAY: "0",
  TOVIK_SCHED_POLL_INTERVAL: "5",
  TOVIK_SCHED_JOB_TIMEOUT: "120",
};

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

const lastRun = () => JSON.parse(readFileSync(join(persist, "sources.json"), "utf8"))[`${PROJECT}::code`].last_run ?? 0;

// Asks query_code until a hit's path ends with `file`, for at most `seconds` (scaled).
async function waitForCode(client, question, file, seconds) {
  let paths = [];
  try {
    await eventually(async () => {
      const result = await client.callTool({ name: "query_code", arguments: { question, k: 5 } });
      paths = (result.structuredContent?.hits ?? []).map((hit) => hit.doc_id);
      return paths.some((path) => path.endsWith(file));
    }, seconds * 1000);
  } catch (error) {
    throw new Error(`no hit in ${file}: ${error.message}; last hits: ${JSON.stringify(paths)}`);
  }
  return paths;
}

try {
  mkdirSync(code, { recursive: true });
  writeFileSync(join(code, "ledger.py"), "def settle_ledger_balance(account):\n    return account.balance\n");
  // The first ingest registers the project, so the server starts on its real id.
  const first = spawnSync(join(apps, "tovik-ingest"), ["code", "--project", PROJECT, "--path", code], { cwd: work, env, encoding: "utf8" });
  assert.equal(first.status, 0, first.stderr);
  const link = spawnSync(join(apps, "tovik-ingest"), ["link-code", "--project", PROJECT, "--path", code, "--interval", "2"], {
    cwd: work, env, encoding: "utf8",
  });
  assert.equal(link.status, 0, link.stderr);

  const transport = new StdioClientTransport({
    command: join(apps, "tovik-server"), args: ["--project", PROJECT, "--env", "dev"], env, cwd: work, stderr: "ignore",
  });
  const client = new Client({ name: "scheduler-e2e", version: "1.0.0" });
  await client.connect(transport);

  await check("the server answers from the folder's first ingest", async () => {
    await waitForCode(client, "settle ledger balance", "ledger.py", 120);
  });

  await check("a file added later is answered after the next due sync", async () => {
    const added = Date.now() / 1000;
    writeFileSync(join(code, "refunds.py"), "def issue_partial_refund(order, amount):\n    return order.refund(amount)\n");
    // Ask only once a whole sync has run after the change (the first one to finish may have
    // walked the folder before the file was there); an earlier answer would be cached.
    await eventually(() => lastRun() > added, 90_000);
    const finished = lastRun();
    await eventually(() => lastRun() > finished, 90_000);
    await waitForCode(client, "issue partial refund", "refunds.py", 120);
  });

  await check("a second local scheduler finds the lock held and leaves with status 0", async () => {
    assert.ok(existsSync(join(persist, ".sched.lock")));
    const second = spawnSync(join(apps, "tovik-scheduler"), ["--location", "local", "--once"], { cwd: work, env, encoding: "utf8" });
    assert.equal(second.status, 0, second.stderr);
    assert.match(second.stderr, /another scheduler holds the lock; exiting\./);
  });

  await client.close();
  await check("the server removes its lock when the client closes", async () => {
    await eventually(() => !existsSync(join(persist, ".sched.lock")));
  });

  await check("SIGTERM stops a stdio server in the middle of a sync and leaves no child behind", async () => {
    const store = join(work, "slow-data");
    const exporter = join(work, "slow-export.sh");
    const pidFile = join(work, "exporter.pid");
    writeFileSync(exporter, `#!/bin/sh\nsleep 300 &\necho $! > '${pidFile}'\nwait\n`, { mode: 0o755 });
    const slowEnv = { ...env, TOVIK_PERSIST_DIR: store, TOVIK_EXPORT_DEVOPS_PATH: exporter };
    const linked = spawnSync(join(apps, "tovik-ingest"), ["link-devops", "--project", PROJECT, "--root-id", "1", "--location", "local", "--interval", "60"], {
      cwd: work, env: slowEnv, encoding: "utf8",
    });
    assert.equal(linked.status, 0, linked.stderr);
    const server = spawn(join(apps, "tovik-server"), ["--project", PROJECT, "--force-stdio"], { cwd: work, env: slowEnv, stdio: ["pipe", "ignore", "ignore"] });
    const ended = new Promise((done) => server.on("close", (code, signal) => done({ code, signal })));
    await eventually(() => existsSync(pidFile) && readFileSync(pidFile, "utf8").trim() !== "", 60_000);
    const grandchild = Number(readFileSync(pidFile, "utf8").trim());
    server.kill("SIGTERM");
    const { signal } = await within(120_000, ended, { signal: "not ended within the bound" });
    assert.equal(signal, "SIGTERM");
    await eventually(() => !isAlive(grandchild));
    assert.ok(!existsSync(join(store, ".sched.lock")), "lock file removed");
  });
} catch (error) {
  fail("setup", error);
} finally {
  rmSync(work, { recursive: true, force: true });
}
finish();
