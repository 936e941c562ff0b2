// The children of the server over the transport of this run, on a server of its own whose
// DevOps exporter, converter (pdftotext) and Copilot command-line tool are scripts: each child
// holds only the credentials of its job (a table over the sync's exporter, tovik-ingest,
// tovik-convert and converter, ingest_path's, the Copilot tool of its graph step and of `answer`),
// whatever they print of a credential reaches no reply, reason or log line unmasked, no child holds
// a descriptor of the server, a failed sync answers ok:false with its reason, a stop signal
// (SIGTERM) ends a running sync's exporter and everything it started before the server is gone,
// and what the exporter left running detached holds no socket (so no port of the server).

import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

import { loadSdk, scaledMs, startHttpServerProcess, within } from "../../../support/mcp_testkit.mjs";

const PROJECT = "syncer";
const OWN_TOKEN = `AZURE_DEVOPS_PAT_${PROJECT.toUpperCase()}`;
// Every credential the server knows, each set to a value of its own: its keys, tokens, connection
// strings (an account key inside) and its Azure identity in every form, the shared DevOps token,
// the project's own token and another project's.
const connectionString = (key) => `DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=${key};BlobEndpoint=http://127.0.0.1:9/acct`;
const CREDENTIALS = {
  ...Object.fromEntries(["TOVIK_API_KEYS", "TOVIK_GHMODELS_TOKEN", "GH_TOKEN", "GITHUB_TOKEN", "TOVIK_AZURE_OPENAI_KEY",
    "AZURE_OPENAI_API_KEY", "AZURE_CLIENT_SECRET", "AZURE_CLIENT_CERTIFICATE_PATH", "AZURE_CLIENT_CERTIFICATE_PASSWORD",
    "AZURE_PASSWORD", "AZURE_FEDERATED_TOKEN_FILE", "IDENTITY_ENDPOINT", "IDENTITY_HEADER", "IDENTITY_SERVER_THUMBPRINT",
    "IMDS_ENDPOINT", "MSI_ENDPOINT", "MSI_SECRET", "AZURE_DEVOPS_PAT", OWN_TOKEN, "AZURE_DEVOPS_PAT_BETA"]
    .map((name) => [name, `secret-of-${name}`])),
  TOVIK_AUTHZ_CONNECTION_STRING: connectionString("Z3JhbnRzLWtleQ=="),
  TOVIK_SNAPSHOT_CONNECTION_STRING: connectionString("c25hcHNob3RzLWtleQ=="),
  TOVIK_ADMIN_API_KEYS: `tv_${randomBytes(24).toString("base64url")}`,
};
// Where a secret is found (a file, a local endpoint): withheld from children, but no secret itself.
const LOCATORS = ["AZURE_CLIENT_CERTIFICATE_PATH", "AZURE_FEDERATED_TOKEN_FILE", "IDENTITY_ENDPOINT",
  "IDENTITY_SERVER_THUMBPRINT", "IMDS_ENDPOINT", "MSI_ENDPOINT"];
const SECRETS = [
  ...Object.entries(CREDENTIALS).filter(([name]) => !LOCATORS.includes(name)).map(([, value]) => value),
  "Z3JhbnRzLWtleQ==", "c25hcHNob3RzLWtleQ==",
];
const MODEL_TOKENS = ["TOVIK_GHMODELS_TOKEN", "GH_TOKEN", "GITHUB_TOKEN", "TOVIK_AZURE_OPENAI_KEY", "AZURE_OPENAI_API_KEY"];
// A shell command that prints every secret, one per line.
const PRINT_SECRETS = `printf '%s\\n' ${SECRETS.map((secret) => `'${secret}'`).join(" ")}`;

// The credentials among the variables of an environment listing (NAME=value lines).
const held = (listing) => Object.keys(CREDENTIALS).filter((name) => listing.split("\n").some((line) => line.startsWith(`${name}=`))).sort();
// The secrets that `text` holds.
const leaked = (text) => SECRETS.filter((secret) => text.includes(secret));

// Waits until `condition()` holds, polling; false after `ms` (scaled).
async function eventually(condition, ms) {
  for (const end = Date.now() + scaledMs(ms); Date.now() < end;) {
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
  const listings = join(work, "env");
  mkdirSync(join(work, "bin"), { recursive: true });
  mkdirSync(listings, { recursive: true });
  // Which road the stand-ins below are on now ("sync", "ingest_path", "answer"): they file what
  // they record under it.
  const road = (name) => writeFileSync(join(work, "road"), name);
  // The exporter records its environment and what its descriptors from 3 up lead to, then, as
  // "mode" says: fails naming a token; mirrors a work item and a PDF and prints every secret; or
  // runs until it is stopped with a child of its own and a detached one that outlives it.
  const exporter = join(work, "export_devops");
  writeFileSync(exporter, `#!/bin/sh
env > '${work}/export.env'
set -- /proc/$$/fd/*
for fd in "$@"; do
  [ "\${fd##*/}" -gt 2 ] && readlink "$fd"
done > '${work}/export.fds'
case "$(cat '${work}/mode')" in
fail)
  echo "auth failed with token $${OWN_TOKEN} (shared ${CREDENTIALS.AZURE_DEVOPS_PAT})" >&2
  exit 3;;
talk)
  mkdir -p "$TOVIK_DEVOPS_MIRROR_DIR"
  printf '# WI-1 Rotate the board token\\n\\nState: Active\\n' > "$TOVIK_DEVOPS_MIRROR_DIR/WI-1.md"
  printf '%%PDF-1.4\\n' > "$TOVIK_DEVOPS_MIRROR_DIR/attachment.pdf"
  ${PRINT_SECRETS}
  ${PRINT_SECRETS} >&2
  exit 0;;
esac
setsid sh -c 'echo $$ > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 300' '${work}/detached' </dev/null >/dev/null 2>&1 &
# Named once it has left this process group, so no stop of the group can reach it any more.
while [ ! -e '${work}/detached' ]; do sleep 0.05; done
sleep 300 &
echo "$$ $!" > '${work}/pids.tmp'
mv '${work}/pids.tmp' '${work}/pids'
wait
`, { mode: 0o755 });
  // The converter of untrusted files records its own environment, its parent's (tovik-convert)
  // and its grandparent's (tovik-ingest), as the kernel gave them at their start, then fails
  // printing every secret.
  writeFileSync(join(work, "bin", "pdftotext"), `#!/bin/sh
at='${listings}'/$(cat '${work}/road')
env > "$at-converter"
convert=$PPID
ingest=$(sed 's/^.*) //' /proc/$convert/stat | cut -d' ' -f2)
for who in convert ingest; do
  eval pid=\\$$who
  tr '\\0' '\\n' < /proc/$pid/environ > "$at-$who"
  tr '\\0' ' ' < /proc/$pid/cmdline > "$at-$who.cmdline"
done
${PRINT_SECRETS} >&2
exit 1
`, { mode: 0o755 });
  // The Copilot tool records its environment and answers with it and every secret.
  const copilot = join(work, "bin", "copilot-cli");
  writeFileSync(copilot, `#!/bin/sh
env > '${listings}'/$(cat '${work}/road')-copilot
env
${PRINT_SECRETS}
`, { mode: 0o755 });
  // Bug records, whose graph step asks the model.
  const bugs = join(work, "bugs-source");
  mkdirSync(bugs, { recursive: true });
  writeFileSync(join(bugs, "BUG-1.json"), JSON.stringify({
    id: "BUG-1", title: "The board token expired unnoticed", symptom: "Syncs failed after 90 days.",
    root_cause: "Nobody rotated the board token.", fix_summary: "The token is rotated every 60 days.",
  }));
  writeFileSync(join(bugs, "screenshot.pdf"), "%PDF-1.4\n");

  const admin = CREDENTIALS.TOVIK_ADMIN_API_KEYS;
  const env = {
    ...ctx.env,
    ...CREDENTIALS,
    PATH: `${join(work, "bin")}:${ctx.env.PATH ?? "/usr/bin:/bin"}`,
    TOVIK_HOME: join(work, "home"),
    TOVIK_PERSIST_DIR: join(work, "data"),
    TOVIK_STAGING_DIR: join(work, "staging"),
    TOVIK_BUGS_SOURCE_DIR: bugs,
    TOVIK_EXPORT_DEVOPS_PATH: exporter,
    TOVIK_COPILOT_BIN: copilot,
    TOVIK_ANSWER_MODEL: "copilot",
    TOVIK_GRAPH_AGENTIC_MODEL: "copilot",
  };
  const serverArgs = ["--project", PROJECT, "--env", "dev"];

  let server;  // { pid, port, exited(): Promise }
  let client;
  let reader;  // over HTTP a caller with the read key, over stdio the local owner
  const serverLog = [];
  let exporterPids = [];
  let detachedPid = null;
  try {
    if (transport === "stdio") {
      const stdio = new StdioClientTransport({ command: ctx.args.server, args: serverArgs, env, cwd: work, stderr: "pipe" });
      stdio.stderr.on("data", (chunk) => serverLog.push(String(chunk)));
      client = new Client({ name: "sync-children", version: "1.0.0" });
      await client.connect(stdio);
      reader = client;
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
        log: http.log,
        exited: () => within(30_000, ended, false),
      };
      const connect = async (key) => {
        const connected = new Client({ name: "sync-children", version: "1.0.0" });
        await connected.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${http.port}/mcp`), {
          requestInit: { headers: { authorization: `Bearer ${key}` } },
        }));
        return connected;
      };
      client = await connect(admin);
      reader = await connect(CREDENTIALS.TOVIK_API_KEYS);
    }
    const call = (name, args, caller = client) => caller.callTool({ name, arguments: args });
    const linked = await call("link_devops", { project: PROJECT, root_id: 1201, interval: 0 });
    assert.equal(linked.structuredContent.linked, `${PROJECT}::devops`, JSON.stringify(linked.structuredContent));

    await check(`${transport}: a failed sync_source answers ok:false with its reason, tokens masked`, async () => {
      writeFileSync(join(work, "mode"), "fail");
      const synced = (await call("sync_source", { project: PROJECT, kind: "devops" })).structuredContent;
      assert.deepEqual(synced, {
        synced: `${PROJECT}::devops`, ok: false, exit_code: 3,
        reason: "export failed: the exporter exited with status 3: auth failed with token [REDACTED] (shared [REDACTED])",
      });
    });

    await check(`${transport}: the exporter holds no descriptor of the server`, async () => {
      // Beyond its standard streams, only what the shell opened to read the script itself: no
      // listening socket, no caller's connection, no file of the store.
      const fds = readFileSync(join(work, "export.fds"), "utf8").split("\n").filter(Boolean);
      assert.deepEqual(fds.filter((target) => target !== exporter), []);
    });

    await check(`${transport}: what the children of a sync, of ingest_path and of answer print is masked`, async () => {
      writeFileSync(join(work, "mode"), "talk");
      road("sync");
      const synced = (await call("sync_source", { project: PROJECT, kind: "devops" })).structuredContent;
      assert.deepEqual(synced, { synced: `${PROJECT}::devops`, ok: true, exit_code: 0 });
      road("ingest_path");
      const ingested = (await call("ingest_path", { path: bugs, axis: "bugs" })).structuredContent;
      assert.equal(ingested.exit_code, 0, JSON.stringify(ingested));
      assert.deepEqual(leaked(JSON.stringify(ingested)), []);
      road("answer");
      const answered =
        (await call("answer", { question: "Why did the board token expire?", axis: "bugs" }, reader)).structuredContent;
      assert.equal(answered.grounded, true, JSON.stringify(answered));
      assert.deepEqual(leaked(JSON.stringify(answered)), []);
      assert.deepEqual(held(answered.answer), ["GH_TOKEN", "GITHUB_TOKEN"]);
      assert.match(answered.answer, /^GH_TOKEN=\[REDACTED\]$/m);
    });

    await check(`${transport}: each child holds only the credentials of its own job`, async () => {
      const children = [
        ["the exporter", join(work, "export.env"), [OWN_TOKEN]],
        ["the sync's tovik-ingest", join(listings, "sync-ingest"), []],
        ["the sync's tovik-convert", join(listings, "sync-convert"), []],
        ["the sync's converter", join(listings, "sync-converter"), []],
        ["ingest_path's tovik-ingest (a model extracts its graph)", join(listings, "ingest_path-ingest"), MODEL_TOKENS],
        ["ingest_path's tovik-convert", join(listings, "ingest_path-convert"), []],
        ["ingest_path's converter", join(listings, "ingest_path-converter"), []],
        ["the Copilot tool of ingest_path's graph step", join(listings, "ingest_path-copilot"), ["GH_TOKEN", "GITHUB_TOKEN"]],
        ["the Copilot tool of answer", join(listings, "answer-copilot"), ["GH_TOKEN", "GITHUB_TOKEN"]],
      ];
      for (const [child, listing, holds] of children) {
        assert.deepEqual(held(readFileSync(listing, "utf8")), [...holds].sort(), child);
      }
      // The listings are of the processes named, not of others between them.
      for (const at of ["sync", "ingest_path"]) {
        assert.match(readFileSync(join(listings, `${at}-convert.cmdline`), "utf8"), /tovik-convert /, at);
        assert.match(readFileSync(join(listings, `${at}-ingest.cmdline`), "utf8"), /tovik-ingest /, at);
      }
    });

    await check(`${transport}: the server log holds what the children said, masked`, async () => {
      const log = (transport === "http" ? server.log : serverLog).join("\n");
      assert.match(log, /\[devops-export\] \[REDACTED\]/);
      assert.deepEqual(leaked(log), []);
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
        const answered = await within(30_000, pending, "no answer");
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

    await check(`${transport}: what the exporter left running detached holds no socket, so it keeps no port of the server`, async () => {
      assert.ok(running(detachedPid), "the detached child runs on");
      // Its descriptors, read from the kernel: a socket among them could be the server's listening
      // one, inherited. (Starting a server on the stopped one's port again would race every other
      // process of the machine for that port, freed and free for any of them to take.)
      const sockets = readdirSync(`/proc/${detachedPid}/fd`).map((fd) => {
        try { return readlinkSync(`/proc/${detachedPid}/fd/${fd}`); } catch { return ""; }
      }).filter((target) => target.startsWith("socket:"));
      assert.deepEqual(sockets, []);
    });
  } catch (error) {
    ctx.fail(`${transport}: the server's children`, error);
  } finally {
    if (reader !== client) await reader?.close().catch(() => {});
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
