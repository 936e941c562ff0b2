// sync_source's children over the transport of this run, on a server of its own whose DevOps
// exporter is a script: the exporter gets the project's token but none of the server's own
// credentials or descriptors, a failed sync answers ok:false with its reason, a stop signal
// (SIGTERM) ends a running sync's exporter and everything it started before the server is gone,
// and what the exporter left running detached does not keep the server's port.

import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

import { loadSdk, startHttpServerProcess, stopHttpServerProcess } from "../../../support/mcp_testkit.mjs";

const PROJECT = "syncer";
// The server's own credentials, each set to a value the exporter must never see: its keys and
// tokens, and its Azure identity in every form.
const SERVER_CREDENTIALS = ["TOVIK_API_KEYS", "TOVIK_ADMIN_API_KEYS", "TOVIK_AUTHZ_CONNECTION_STRING",
  "TOVIK_SNAPSHOT_CONNECTION_STRING", "TOVIK_GHMODELS_TOKEN", "GH_TOKEN", "GITHUB_TOKEN", "TOVIK_AZURE_OPENAI_KEY",
  "AZURE_OPENAI_API_KEY", "AZURE_CLIENT_SECRET", "AZURE_CLIENT_CERTIFICATE_PATH", "AZURE_CLIENT_CERTIFICATE_PASSWORD",
  "AZURE_FEDERATED_TOKEN_FILE", "IDENTITY_ENDPOINT", "IDENTITY_HEADER", "MSI_ENDPOINT", "MSI_SECRET"];

// Waits until `condition()` holds, polling; false after `ms`.
async function eventually(condition, ms) {
  for (const end = Date.now() + ms; Date.now() < end;) {
    if (condition()) return true;
    await new Promise((done) => setTimeout(done, 50));
  }
  return condition();
}

// Whether process `pid` still runs (a zombie, ended but not yet reaped, does not).
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

export default async function (_client, ctx) {
  const { check, transport } = ctx;
  const { Client, StdioClientTransport, StreamableHTTPClientTransport } = loadSdk(ctx.args["node-modules"]);
  const work = join(ctx.work, `sync-children-${transport}`);
  mkdirSync(work, { recursive: true });
  // The exporter records its environment and what its descriptors from 3 up lead to, then fails,
  // or runs until it is stopped with a child of its own and a detached one that outlives it, as
  // "mode" says.
  const exporter = join(work, "export_devops");
  writeFileSync(exporter, `#!/bin/sh
env > '${work}/export.env'
set -- /proc/$$/fd/*
for fd in "$@"; do
  [ "\${fd##*/}" -gt 2 ] && readlink "$fd"
done > '${work}/export.fds'
if [ "$(cat '${work}/mode')" = fail ]; then
  echo 'board refused the token (HTTP 401)' >&2
  exit 3
fi
setsid sleep 300 </dev/null >/dev/null 2>&1 &
echo $! > '${work}/detached'
sleep 300 &
echo "$$ $!" > '${work}/pids.tmp'
mv '${work}/pids.tmp' '${work}/pids'
wait
`, { mode: 0o755 });
  const admin = `tv_${randomBytes(24).toString("base64url")}`;
  const env = {
    ...ctx.env,
    TOVIK_HOME: join(work, "home"),
    TOVIK_PERSIST_DIR: join(work, "data"),
    TOVIK_EXPORT_DEVOPS_PATH: exporter,
    [`AZURE_DEVOPS_PAT_${PROJECT.toUpperCase()}`]: "the-project-token",
    ...Object.fromEntries(SERVER_CREDENTIALS.map((name) => [name, `secret-of-${name}`])),
    TOVIK_ADMIN_API_KEYS: admin,
  };
  const serverArgs = ["--project", PROJECT, "--env", "dev"];

  let server;  // { pid, port, exited(): Promise }
  let client;
  let exporterPids = [];
  let detachedPid = null;
  try {
    if (transport === "stdio") {
      const stdio = new StdioClientTransport({ command: ctx.args.server, args: serverArgs, env, cwd: work, stderr: "ignore" });
      client = new Client({ name: "sync-children", version: "1.0.0" });
      await client.connect(stdio);
      server = { pid: stdio.pid, exited: () => eventually(() => !running(stdio.pid), 30_000) };
    } else {
      const http = await startHttpServerProcess(ctx.args.server, [...serverArgs, "--http", "--port", "0"], { cwd: work, env });
      const ended = new Promise((done) => {
        http.child.removeAllListeners("close");
        http.child.on("close", () => done(true));
      });
      server = {
        pid: http.child.pid,
        port: http.port,
        child: http.child,
        exited: () => Promise.race([ended, new Promise((done) => setTimeout(() => done(false), 30_000))]),
      };
      client = new Client({ name: "sync-children", version: "1.0.0" });
      await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${http.port}/mcp`), {
        requestInit: { headers: { authorization: `Bearer ${admin}` } },
      }));
    }
    const call = (name, args) => client.callTool({ name, arguments: args });
    const linked = await call("link_devops", { project: PROJECT, root_id: 1201, interval: 0 });
    assert.equal(linked.structuredContent.linked, `${PROJECT}::devops`, JSON.stringify(linked.structuredContent));

    await check(`${transport}: a failed sync_source answers ok:false with its reason`, async () => {
      writeFileSync(join(work, "mode"), "fail");
      const synced = (await call("sync_source", { project: PROJECT, kind: "devops" })).structuredContent;
      assert.deepEqual(synced, {
        synced: `${PROJECT}::devops`, ok: false, exit_code: 3,
        reason: "export failed: the exporter exited with status 3: board refused the token (HTTP 401)",
      });
    });

    await check(`${transport}: the exporter gets the project's token and none of the server's credentials`, async () => {
      const names = readFileSync(join(work, "export.env"), "utf8").split("\n").map((line) => line.split("=")[0]);
      assert.ok(names.includes(`AZURE_DEVOPS_PAT_${PROJECT.toUpperCase()}`), names.join(" "));
      assert.deepEqual(SERVER_CREDENTIALS.filter((name) => names.includes(name)), []);
    });

    await check(`${transport}: the exporter holds no descriptor of the server`, async () => {
      // Beyond its standard streams, only what the shell opened to read the script itself: no
      // listening socket, no caller's connection, no file of the store.
      const held = readFileSync(join(work, "export.fds"), "utf8").split("\n").filter(Boolean);
      assert.deepEqual(held.filter((target) => target !== exporter), []);
    });

    await check(`${transport}: SIGTERM ends a running sync's exporter and its children`, async () => {
      writeFileSync(join(work, "mode"), "slow");
      const pending = call("sync_source", { project: PROJECT, kind: "devops" }).then(
        (result) => result.structuredContent, (error) => ({ failed: error }));
      assert.ok(await eventually(() => existsSync(join(work, "pids")), 60_000), "the exporter started");
      exporterPids = readFileSync(join(work, "pids"), "utf8").trim().split(" ").map(Number);
      assert.ok(exporterPids.every(running), "the exporter and its child run");
      process.kill(server.pid, "SIGTERM");
      if (transport === "http") {
        // The call in flight is answered: its sync was stopped.
        const answered = await Promise.race([pending, new Promise((done) => setTimeout(() => done("no answer"), 30_000))]);
        assert.deepEqual(answered, {
          synced: `${PROJECT}::devops`, ok: false, exit_code: 124,
          reason: "export failed: the exporter was stopped: this process is shutting down",
        });
      }
      assert.equal(await server.exited(), true, "the server exited");
      assert.ok(await eventually(() => !exporterPids.some(running), 10_000),
        `still running after the server stopped: ${exporterPids.filter(running).join(" ")}`);
      detachedPid = Number(readFileSync(join(work, "detached"), "utf8"));
    });

    if (transport === "http") {
      await check("http: a server starts on the port of one stopped while a detached child of its exporter runs", async () => {
        assert.ok(running(detachedPid), "the detached child runs on");
        const again = await startHttpServerProcess(ctx.args.server,
          [...serverArgs, "--http", "--port", String(server.port)], { cwd: work, env });
        await stopHttpServerProcess(again);
      });
    }
  } catch (error) {
    ctx.fail(`${transport}: sync_source children`, error);
  } finally {
    await client?.close().catch(() => {});
    if (server && running(server.pid)) process.kill(server.pid, "SIGKILL");
    // What a failed check left running: the exporter leads its own process group.
    if (exporterPids.length && running(exporterPids[0])) {
      try { process.kill(-exporterPids[0], "SIGKILL"); } catch { /* gone meanwhile */ }
    }
    if (!detachedPid && existsSync(join(work, "detached"))) detachedPid = Number(readFileSync(join(work, "detached"), "utf8"));
    if (detachedPid && running(detachedPid)) process.kill(detachedPid, "SIGKILL");
    rmSync(work, { recursive: true, force: true });
  }
}
