// rollback_zone through the official client on real snapshots (the storage emulator on loopback,
// behind a relay that can hold or refuse one request): a server killed at the manifest switch, or
// refused it, loses no version. Its home's next start keeps the rows the rollback put back, a new
// replica serves the version before, the rollback run again finishes, and a second one undoes it.
// A refused switch is a failed call that says the local zone changed and how to finish. A server
// killed after the switch: its home's next start serves the version rolled back to, and the call
// again says the rollback was done and rolls nothing back. A tool call of an HTTP server whose
// storage read never answers holds no stop: SIGTERM ends the call and the server at once.
// Run once, with the stdio transport: the check starts its own servers in homes of its own.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { cpSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import assert from "node:assert/strict";

import {
  listenOnLoopback, loadSdk, startAzurite, startHttpServerProcess, stopHttpServerProcess, within,
} from "../../../support/mcp_testkit.mjs";

const PROJECT = "larkspur";
const MANIFEST = "/zones/specs/manifest.json";

// Relays requests to the emulator; `rule(request)` answers "relay", "refuse" (403 in the
// service's place, as to an identity without write access) or "hold" (never carried out nor answered; `onHold` runs).
function startRelay(upstreamPort) {
  const relay = { rule: () => "relay", onHold: () => {} };
  relay.server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const action = relay.rule(request);
      if (action === "hold") return relay.onHold();
      if (action === "refuse") {
        response.writeHead(403, { "x-ms-error-code": "AuthorizationPermissionMismatch", "content-length": 0 });
        return response.end();
      }
      const upstream = http.request({ host: "127.0.0.1", port: upstreamPort, method: request.method, path: request.url,
        headers: request.headers }, (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      });
      upstream.on("error", (error) => response.destroy(error));
      upstream.end(Buffer.concat(chunks));
    });
  });
  return listenOnLoopback(relay.server).then((port) => Object.assign(relay, { port }));
}

export default async function (_client, ctx) {
  if (ctx.transport !== "stdio") return;
  const azuriteBlob = join(ctx.args["node-modules"], ".bin", "azurite-blob");
  if (!existsSync(azuriteBlob) || !ctx.args.boot) {
    console.log("skip rollback_stopped: azurite or tovik-boot not given");
    return;
  }
  const { Client, StdioClientTransport, StreamableHTTPClientTransport } = loadSdk(ctx.args["node-modules"]);
  const work = join(ctx.work, "rollback-stopped");
  const account = "tovikrollback";
  const key = randomBytes(32).toString("base64");
  let emulator;
  let relay;
  try {
    mkdirSync(work, { recursive: true });
    const blob = await startAzurite(ctx.args["node-modules"], "blob", { account, key, cwd: work });
    emulator = blob.child;
    const blobPort = blob.port;
    relay = await startRelay(blobPort);
    const env = {
      ...ctx.env,
      TOVIK_PROJECT: PROJECT,
      TOVIK_ENVIRONMENT: "dev",
      TOVIK_SNAPSHOT_ENABLED: "1",
      TOVIK_SNAPSHOT_CONNECTION_STRING: `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${key};` +
        `BlobEndpoint=http://127.0.0.1:${relay.port}/${account};`,
    };
    const homeEnv = (home) => ({ ...env, TOVIK_HOME: home, TOVIK_PERSIST_DIR: join(home, "data") });
    const mainHome = join(work, "home");
    let replicas = 0;
    const freshHome = () => join(work, `replica-${++replicas}`);

    // Two versions of the specs zone: the sample's, then one more note.
    const specs = join(work, "specs");
    cpSync(join(ctx.args.sample, "specs"), specs, { recursive: true });
    // Not spawnSync: the relay answers from this process's event loop.
    const ingest = () => new Promise((done, reject) => {
      const child = spawn(ctx.args.ingest, ["specs", "--path", specs, "--project", PROJECT, "--env", "dev"],
        { cwd: work, env: homeEnv(mainHome), stdio: ["ignore", "ignore", "pipe"] });
      let stderr = "";
      child.stderr.on("data", (chunk) => { stderr += chunk; });
      child.on("error", reject);
      child.on("close", (code) => (code === 0 ? done() : reject(new Error(`tovik-ingest exited ${code}\n${stderr}`))));
    });
    await ingest();
    writeFileSync(join(specs, "notes", "returns.md"), "---\nid: NOTE-RETURNS\ntitle: Returns\n---\nReturns are refunded within 14 days.\n");
    await ingest();

    // A server of `home` over stdio; through tovik-boot (a start that restores) when `boot`.
    const withServer = async (home, body, { boot = false } = {}) => {
      const serverArgs = ["--project", PROJECT, "--env", "dev"];
      const transport = new StdioClientTransport({
        command: boot ? ctx.args.boot : ctx.args.server, args: boot ? [ctx.args.server, ...serverArgs] : serverArgs,
        env: homeEnv(home), cwd: work, stderr: "ignore",
      });
      const client = new Client({ name: "rollback-stopped", version: "1.0.0" });
      await client.connect(transport);
      try {
        return await body(client, transport);
      } finally {
        await client.close().catch(() => {});
      }
    };
    // Whether a start of `home` serves the newer version (the one with the returns note).
    const servesNewer = (home) => withServer(home, async (client) => {
      const result = await client.callTool({ name: "query_specs", arguments: { question: "Returns are refunded within 14 days", k: 10 } });
      return ctx.docIds(result).includes("NOTE-RETURNS");
    }, { boot: true });
    const rollback = (client) => client.callTool({ name: "rollback_zone", arguments: { zone: "specs" } });

    assert.equal(await servesNewer(freshHome()), true, "a new replica serves what was ingested");
    for (const action of ["hold", "refuse"]) {
      await ctx.check(`stdio: rollback_zone ${action === "hold" ? "killed at" : "refused"} its manifest switch loses no version`, async () => {
        // The switch itself: the lease calls on the manifest (comp=lease) write nothing.
        relay.rule = (request) => (request.method === "PUT" && request.url.includes(MANIFEST) &&
          !request.url.includes("comp=lease") ? action : "relay");
        await withServer(mainHome, async (client, transport) => {
          relay.onHold = () => process.kill(transport.pid, "SIGKILL");
          const result = await rollback(client).catch((error) => ({ killed: error }));
          if (action === "hold") assert.ok(result.killed, "the server died in the call");
          else {
            assert.equal(result.isError, true);
            assert.equal(result.structuredContent.zone, "specs");
            // The zone here changed already: the answer says so, and how to finish.
            assert.match(result.structuredContent.error,
              /^the local zone 'specs' already holds the version rolled back to, but switching its snapshots to it failed \(.+\); run the rollback again to finish it$/);
          }
        });
        relay.rule = () => "relay";
        assert.equal(await servesNewer(mainHome), false, "its home's next start keeps the rows the rollback put back");
        assert.equal(await servesNewer(freshHome()), true, "a new replica serves the version before");
        await withServer(mainHome, async (client) => assert.deepEqual((await rollback(client)).structuredContent, { rolled_back: "specs" }));
        assert.equal(await servesNewer(freshHome()), false, "the rollback run again finished");
        await withServer(mainHome, async (client) => assert.deepEqual((await rollback(client)).structuredContent, { rolled_back: "specs" }));
        assert.equal(await servesNewer(freshHome()), true, "a second rollback undid the first");
      });
    }
    await ctx.check("stdio: rollback_zone killed after its switch is finished, never undone, by its call again after a start", async () => {
      // Held: the release of the zone's lease that follows the switch (lease calls are PUTs with comp=lease).
      let switched = false;
      relay.rule = (request) => {
        const manifestPut = request.method === "PUT" && request.url.includes(MANIFEST);
        if (manifestPut && !request.url.includes("comp=lease")) switched = true;
        else if (manifestPut && switched) return "hold";
        return "relay";
      };
      await withServer(mainHome, async (client, transport) => {
        relay.onHold = () => process.kill(transport.pid, "SIGKILL");
        const result = await rollback(client).catch((error) => ({ killed: error }));
        assert.ok(result.killed, "the server died in the call");
      });
      relay.rule = () => "relay";
      // Once the dead server's lease ran out.
      assert.equal(await servesNewer(mainHome), false, "its home's next start serves the version rolled back to");
      await withServer(mainHome, async (client) => assert.deepEqual((await rollback(client)).structuredContent, {
        rolled_back: "specs",
        already: "the rollback of it stopped here earlier had made its previous version live; this run rolled nothing back",
      }));
      assert.equal(await servesNewer(freshHome()), false, "a new replica serves the version rolled back to");
      await withServer(mainHome, async (client) => assert.deepEqual((await rollback(client)).structuredContent, { rolled_back: "specs" }));
      assert.equal(await servesNewer(freshHome()), true, "a rollback after it rolls back as ever");
    });
    // A tool's roads to blob storage: its write's lease, the backup after its change (reads of the zone's
    // own blobs held, once it holds the lease).
    for (const [tool, args, holds, refusal] of [
      ["ingest_document", { text: "Gift cards never expire.", axis: "specs", doc_id: "NOTE-STOPPED" }, "/",
        /^cannot take the write lease of project 'larkspur' in blob storage \(.+ stopped before an answer came\); nothing was written here/],
      ["flush_axis", { axis: "specs" }, "/zones/specs/", /^zone 'specs' was cleared only locally: its snapshot backup failed/],
    ]) {
      await ctx.check(`http: SIGTERM ends ${tool} waiting on a storage read that never answers, and the server, at once`, async () => {
        const server = await startHttpServerProcess(ctx.args.server,
          ["--project", PROJECT, "--env", "dev", "--http", "--port", "0", "--allow-anonymous"],
          { cwd: work, env: homeEnv(mainHome) });
        const client = new Client({ name: "storage-stop", version: "1.0.0" });
        try {
          await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`)));
          // Every read of blob storage is held: a service that took the call and never answers.
          const held = new Promise((done) => { relay.onHold = done; });
          relay.rule = (request) => ((request.method === "GET" || request.method === "HEAD") && request.url.includes(holds)
            ? "hold" : "relay");
          const call = client.callTool({ name: tool, arguments: args }).catch((error) => ({ failed: error }));
          assert.notEqual(await within(60_000, held), "timed out", "the call reads blob storage");
          // Well below what the retries of a read wait for a silent service.
          const ended = await within(30_000, stopHttpServerProcess(server));
          assert.deepEqual(ended, { code: 0, signal: null }, server.log.join("\n"));
          assert.ok(server.log.some((line) => line.includes("Tovik HTTP MCP server stopped.")), server.log.join("\n"));
          // The call in flight is answered: refused, as it ended before it changed anything.
          const answer = await within(10_000, call);
          assert.equal(answer.isError, true, JSON.stringify(answer));
          assert.match(answer.structuredContent.error, refusal);
        } finally {
          relay.rule = () => "relay";
          server.child.kill("SIGKILL");
          await client.close().catch(() => {});
        }
      });
    }
  } catch (error) {
    ctx.fail("stdio: rollback_zone stopped at its manifest switch", error);
  } finally {
    relay?.server.closeAllConnections();
    relay?.server.close();
    emulator?.kill("SIGTERM");
  }
}
