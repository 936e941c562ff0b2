// End to end: per-project grants. Two server API keys are granted different projects in the grant
// table (Azure Table storage, played by the Azurite emulator on loopback with a random account key);
// through the official client each key sees and may choose only its own project.
//   node server_grants_e2e.mjs --server <tovik-server> --ingest <tovik-ingest> --authz <tovik-authz>
//                              --sample <examples/sample-project> --node-modules <dir>

import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

import {
  freePort, isolatedEnv, loadSdk, makeChecker, parseArgs, startHttpServerProcess, stopHttpServerProcess, waitForPort,
} from "../../support/mcp_testkit.mjs";

const args = parseArgs();
for (const path of ["server", "ingest", "authz", "sample"]) args[path] = resolve(args[path]);
const azuriteTable = join(args["node-modules"], ".bin", "azurite-table");
if (!existsSync(azuriteTable)) {
  console.log("SKIP: azurite is not installed (run scripts/setup)");
  process.exit(77);
}
const { Client, StreamableHTTPClientTransport } = loadSdk(args["node-modules"]);
const { check, fail, finish } = makeChecker();

const work = mkdtempSync(join(tmpdir(), "tovik-grants-e2e-"));
const account = "tovikgrants";
const accountKey = randomBytes(32).toString("base64");
const keyAlpha = `tv_${randomBytes(24).toString("hex")}`;
const keyBeta = `tv_${randomBytes(24).toString("hex")}`;

function run(program, programArgs, env, input) {
  const result = spawnSync(program, programArgs, { cwd: work, env, encoding: "utf8", input, timeout: 300_000 });
  if (result.status !== 0) throw new Error(`${program} ${programArgs.join(" ")} exited ${result.status}\n${result.stderr}`);
  return result;
}

async function connect(port, token) {
  const client = new Client({ name: "grants-e2e", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { authorization: `Bearer ${token}` } },
  }));
  return client;
}

let emulator;
let server;
try {
  const tablePort = await freePort();
  emulator = spawn(azuriteTable, ["--tableHost", "127.0.0.1", "--tablePort", String(tablePort), "--inMemoryPersistence",
    "--silent", "--skipApiVersionCheck", "--disableTelemetry"], {
    cwd: work, env: { ...process.env, AZURITE_ACCOUNTS: `${account}:${accountKey}` }, stdio: "ignore",
  });
  await waitForPort(tablePort, 120);
  const connection = `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${accountKey};` +
    `TableEndpoint=http://127.0.0.1:${tablePort}/${account};`;
  const env = { ...isolatedEnv(work), TOVIK_AUTHZ_CONNECTION_STRING: connection };

  run(args.ingest, ["specs", "--path", join(args.sample, "specs"), "--project", "alpha", "--env", "dev"], env);
  run(args.ingest, ["bugs", "--path", join(args.sample, "bugs"), "--project", "beta", "--env", "dev"], env);
  // Each key's grant is stored by its hash; the keys travel on standard input, never the command line.
  run(args.authz, ["register-key", "--key", "-", "--projects", "alpha", "--scope", "read"], env, keyAlpha);
  run(args.authz, ["register-key", "--key", "-", "--projects", "beta", "--scope", "read"], env, keyBeta);

  server = await startHttpServerProcess(args.server, ["--project", "alpha", "--env", "dev", "--http", "--port", "0"], {
    cwd: work, env: { ...env, TOVIK_API_KEYS: `${keyAlpha},${keyBeta}`, TOVIK_AUTHZ_ENABLED: "1" },
  });

  for (const [key, own, other] of [[keyAlpha, "alpha", "beta"], [keyBeta, "beta", "alpha"]]) {
    await check(`a key granted ${own} sees and chooses only ${own}`, async () => {
      const client = await connect(server.port, key);
      const listed = (await client.callTool({ name: "list_projects", arguments: {} })).structuredContent;
      assert.deepEqual(listed.projects.map((entry) => entry.project), [own], JSON.stringify(listed));
      const refused = await client.callTool({ name: "use_project", arguments: { project: other } });
      assert.ok(refused.structuredContent?.error, JSON.stringify(refused.structuredContent));
      const chosen = (await client.callTool({ name: "use_project", arguments: { project: own } })).structuredContent;
      assert.equal(chosen.active_project, own);
      await client.close();
    });
  }
} catch (error) {
  fail("setup", error);
} finally {
  if (server) await stopHttpServerProcess(server);
  if (emulator) emulator.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
finish();
