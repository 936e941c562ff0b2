// One session's calls take effect in the order it sent them, through the official client on a
// server of this run's transport with a store of its own and snapshots in the storage emulator:
// each writing tool sent right after a scope change, without waiting for its answer, acts on the
// new scope and leaves the old one as it was, round after round; reads still run together, a long
// write holds no read, and a call its client cancels before it started never runs. Over HTTP every
// call's head goes first, asking for "100 Continue", and the next call is sent once the server has
// answered it: by then the server has given the call its place in the session's order, so the
// server received the calls in the order sent. A call still running when its session ends (a
// batch, over HTTP) finishes in the scope the session chose.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import { Readable } from "node:stream";
import assert from "node:assert/strict";

import {
  listenOnLoopback, loadSdk, rawHttp, RawStdioServer, startAzurite, startHoldingChatMock, startHttpServerProcess,
  stopHttpServerProcess,
} from "../../../support/mcp_testkit.mjs";

const ROUNDS = 4;
const OTHER = "other-project";

export default async function (_client, ctx) {
  const azuriteBlob = join(ctx.args["node-modules"], ".bin", "azurite-blob");
  if (!existsSync(azuriteBlob)) {
    console.log("skip session_order: azurite is not installed");
    return;
  }
  const base = join(ctx.work, `session-order-${ctx.transport}`);
  const paths = { home: join(base, "home"), cwd: join(base, "cwd"), roots: join(base, "roots") };
  paths.incoming = join(paths.roots, "incoming");
  for (const folder of [paths.home, paths.cwd, paths.incoming]) mkdirSync(folder, { recursive: true });
  writeFileSync(join(paths.incoming, "US-950-late.md"), "---\nid: US-950\ntitle: Late note\nlifecycle: proposed\n---\n# US-950 Late note\n\nArrives by ingest_path.\n");
  const account = "tovikorder";
  const key = randomBytes(32).toString("base64");
  let emulator;
  let relay;
  let chat;
  let stop = async () => {};
  try {
    const blob = await startAzurite(ctx.args["node-modules"], "blob", { account, key, cwd: base });
    emulator = blob.child;
    relay = await startRelay(blob.port);
    chat = await startHoldingChatMock();
    const env = {
      ...ctx.env, TOVIK_HOME: paths.home, TOVIK_PERSIST_DIR: join(paths.home, "data"), TOVIK_STAGING_DIR: join(base, "staging"),
      TOVIK_WRITE_BACK: "direct", TOVIK_INGEST_PATH_ROOTS: paths.roots,
      TOVIK_SNAPSHOT_ENABLED: "1",
      TOVIK_SNAPSHOT_CONNECTION_STRING: `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${key};` +
        `BlobEndpoint=http://127.0.0.1:${relay.port}/${account};`,
      TOVIK_GHMODELS_TOKEN: "e2e-chat-token",
      TOVIK_GHMODELS_ENDPOINT: `http://127.0.0.1:${chat.port}/inference/chat/completions`,
    };
    const specs = join(ctx.args.sample, "specs");
    for (const [project, environment] of [[ctx.project, "dev"], [ctx.project, "qa"], [OTHER, "dev"]]) {
      await runCommand(ctx.args.ingest, ["specs", "--path", specs, "--project", project, "--env", environment], { cwd: paths.cwd, env });
    }

    const { Client, StdioClientTransport, StreamableHTTPClientTransport } = loadSdk(ctx.args["node-modules"]);
    const client = new Client({ name: "server-e2e-order", version: "1.0.0" });
    const serverArgs = ["--project", ctx.project, "--env", "dev"];
    let placing = null;
    let port = null;
    if (ctx.transport === "stdio") {
      await client.connect(new StdioClientTransport({ command: ctx.args.server, args: serverArgs, env, cwd: paths.cwd, stderr: "ignore" }));
      stop = () => client.close();
    } else {
      // The anonymous opt-in on loopback: the only way an unauthenticated HTTP caller may write.
      const server = await startHttpServerProcess(ctx.args.server, [...serverArgs, "--http", "--port", "0", "--allow-anonymous"],
        { env, cwd: paths.cwd });
      port = server.port;
      placing = placingFetch();
      await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`), { fetch: placing.fetch }));
      stop = async () => {
        await client.close();
        await stopHttpServerProcess(server);
      };
    }

    const call = async (name, args = {}) => {
      const result = await client.callTool({ name, arguments: args });
      assert.notEqual(result.isError, true, `${name}: ${JSON.stringify(result.structuredContent ?? result.content)}`);
      return result.structuredContent;
    };
    // `first`, then `second` without waiting for the answer to the first; both answers.
    const pipelined = async ([firstName, firstArgs], [secondName, secondArgs]) => {
      const placed = placing?.placed();
      const first = client.callTool({ name: firstName, arguments: firstArgs });
      if (placed) await placed;
      const second = client.callTool({ name: secondName, arguments: secondArgs });
      const answers = await Promise.all([first, second]);
      for (const [index, answer] of answers.entries()) {
        assert.notEqual(answer.isError, true, `${[firstName, secondName][index]}: ${JSON.stringify(answer.structuredContent ?? answer.content)}`);
      }
      return answers.map((answer) => answer.structuredContent);
    };
    const into = async (environment) => assert.equal((await call("use_environment", { environment })).active_environment, environment);
    const toQa = ["use_environment", { environment: "qa" }];
    // Whether the specs zone of `environment` (of the session's project) holds `id`; leaves the
    // session there.
    const holds = async (environment, id) => {
      await into(environment);
      return (await call("get_spec", { spec_id: id })).match === "exact";
    };
    const note = (id) => `# ${id}\n\nA note written while the session moved to qa.\n`;
    // Gives up on `pending` and waits until the server has acted on that: over HTTP once the
    // cancellation's POST is answered; over stdio once a later message is, as the server reads them
    // in order.
    const cancel = async (giveUp, pending) => {
      const delivered = placing?.cancelled();
      giveUp.abort("the agent moved on");
      await assert.rejects(pending);
      await (delivered ?? client.ping());
    };

    // Before the session chooses a project of its own: until then it follows the default.
    await check(ctx, "a write sent right after default_project acts on the new default project", async () => {
      const moved = "ORDER-DEFAULT";
      const [chosen] = await pipelined(["default_project", { project: OTHER }], ["ingest_document", { text: note(moved), doc_id: moved }]);
      assert.equal(chosen.default_project, OTHER);
      assert.equal(await holds("dev", moved), true, `ingest_document wrote ${OTHER}`);
      await call("default_project", { project: ctx.project });
      assert.equal(await holds("dev", moved), false, `ingest_document left ${ctx.project} alone`);
    });

    await check(ctx, `each write sent right after a scope change acts on the new scope, ${ROUNDS} rounds`, async () => {
      for (let round = 1; round <= ROUNDS; round += 1) {
        const [ingested, proposed, local] = ["ING", "MEM", "DEV"].map((kind) => `ORDER-${kind}-${round}`);
        await into("dev");
        await pipelined(toQa, ["ingest_document", { text: note(ingested), doc_id: ingested }]);
        assert.equal(await holds("qa", ingested), true, `round ${round}: ingest_document wrote qa`);
        assert.equal(await holds("dev", ingested), false, `round ${round}: ingest_document left dev alone`);

        const [, memory] = await pipelined(toQa, ["propose_memory", { axis: "specs", doc_id: proposed, title: "t", body: note(proposed) }]);
        assert.equal(memory.status, "ingested");
        assert.equal(await holds("qa", proposed), true, `round ${round}: propose_memory wrote qa`);
        assert.equal(await holds("dev", proposed), false, `round ${round}: propose_memory left dev alone`);

        // Dev gets a version of its own, which a rollback of dev would undo.
        await call("ingest_document", { text: note(local), doc_id: local });
        const [, rolled] = await pipelined(toQa, ["rollback_zone", { zone: "specs" }]);
        assert.deepEqual(rolled, { rolled_back: "specs" });
        assert.equal(await holds("qa", proposed), false, `round ${round}: rollback_zone rolled qa back`);
        assert.equal(await holds("qa", ingested), true, `round ${round}: to qa's version before`);
        assert.equal(await holds("dev", local), true, `round ${round}: rollback_zone left dev alone`);

        const [, flushed] = await pipelined(toQa, ["flush_axis", { axis: "specs" }]);
        assert.deepEqual([flushed.flushed, flushed.environment, flushed.snapshot], ["specs", "qa", true]);
        await into("qa");
        assert.deepEqual((await call("query_specs", { question: "discount code" })).hits, [], `round ${round}: flush_axis emptied qa`);
        assert.equal(await holds("dev", "US-102"), true, `round ${round}: flush_axis left dev's specs`);
        assert.equal(await holds("dev", local), true, `round ${round}: flush_axis left dev's own note`);

        const moved = `ORDER-PRJ-${round}`;
        const [, other] = await pipelined(["use_project", { project: OTHER }], ["ingest_document", { text: note(moved), doc_id: moved }]);
        assert.equal(other.active_project, OTHER, `round ${round}: ingest_document after use_project`);
        assert.equal(await holds("dev", moved), true, `round ${round}: ingest_document wrote ${OTHER}`);
        await call("use_project", { project: ctx.project });
        assert.equal(await holds("dev", moved), false, `round ${round}: ingest_document left ${ctx.project} alone`);

        const [, narrowed] = await pipelined(["set_runtime_config", { key: "TOVIK_TOP_K", value: "1" }],
          ["query_specs", { question: "discount code checkout totals" }]);
        assert.equal(narrowed.hits.length, 1, `round ${round}: a query after set_runtime_config takes its k`);
        await call("set_runtime_config", { key: "TOVIK_TOP_K", value: "3" });
      }
    });

    await check(ctx, "reads run together: a read answers while an earlier one waits for its model", async () => {
      await into("dev");
      const arrived = chat.holdNext();
      const answering = client.callTool({ name: "answer", arguments: { question: "How many discount codes per order?" } });
      await Promise.race([arrived, answering.then(() => { throw new Error("answer ended before it asked the model"); })]);
      const hits = await call("query_specs", { question: "discount code" });
      assert.ok(hits.hits.length > 0);
      chat.release();
      const answered = await answering;
      assert.notEqual(answered.isError, true, JSON.stringify(answered.structuredContent));
    });

    await check(ctx, "a write the client cancels while it waits behind a running call never runs", async () => {
      await into("dev");
      const dropped = "ORDER-CANCELLED";
      const arrived = chat.holdNext();
      const answering = client.callTool({ name: "answer", arguments: { question: "How many discount codes per order?" } });
      await Promise.race([arrived, answering.then(() => { throw new Error("answer ended before it asked the model"); })]);
      const placed = placing?.placed();
      const giveUp = new AbortController();
      const writing = client.callTool({ name: "ingest_document", arguments: { text: note(dropped), doc_id: dropped } },
        undefined, { signal: giveUp.signal });
      if (placed) await placed;
      await cancel(giveUp, writing);
      chat.release();
      const answered = await answering;
      assert.notEqual(answered.isError, true, JSON.stringify(answered.structuredContent));
      // use_environment waits for every earlier call of the session, the cancelled one included.
      assert.equal(await holds("dev", dropped), false, "the cancelled ingest_document never ran");
      assert.equal((await call("get_spec", { spec_id: "US-102" })).match, "exact", "the session goes on");
    });

    await check(ctx, "writes sent right after a scope change that fails are refused, naming it, and change nothing", async () => {
      const failing = [
        ["use_project", { project: `${ctx.project}-typo` }, /not run: use_project failed: unknown local project/],
        ["use_environment", { environment: "Qa" }, /not run: use_environment failed: /],
      ];
      for (const [name, args, why] of failing) {
        await into("dev");
        const lost = `ORDER-LOST-${name}`;
        // A read the model holds keeps the scope change waiting while the writes take their places.
        const arrived = chat.holdNext();
        const answering = client.callTool({ name: "answer", arguments: { question: "How many discount codes per order?" } });
        await Promise.race([arrived, answering.then(() => { throw new Error("answer ended before it asked the model"); })]);
        const sent = [];
        for (const [tool, toolArgs] of [[name, args], ["flush_axis", { axis: "specs" }],
          ["ingest_document", { text: note(lost), doc_id: lost }]]) {
          const placed = placing?.placed();
          sent.push(client.callTool({ name: tool, arguments: toolArgs }));
          if (placed) await placed;
        }
        // Over stdio the server reads the calls in order: a ping answered means all were read.
        if (!placing) await client.ping();
        chat.release();
        assert.notEqual((await answering).isError, true);
        const [changed, ...held] = await Promise.all(sent);
        assert.equal(changed.isError, true, `${name}: ${JSON.stringify(changed.content)}`);
        for (const answer of held) {
          assert.equal(answer.isError, true, JSON.stringify(answer.content));
          assert.match(answer.content[0].text, why);
        }
        // Calls sent once the failure was answered run as usual, in the scope the session kept.
        assert.equal(await holds("dev", "US-102"), true, `${name}: flush_axis left dev's specs`);
        assert.equal(await holds("dev", lost), false, `${name}: ingest_document wrote nothing`);
      }
    });

    await check(ctx, "calls sent behind a scope change the client cancels before it ran are refused and change nothing", async () => {
      await into("dev");
      const arrived = chat.holdNext();
      const answering = client.callTool({ name: "answer", arguments: { question: "How many discount codes per order?" } });
      await Promise.race([arrived, answering.then(() => { throw new Error("answer ended before it asked the model"); })]);
      const giveUp = new AbortController();
      let placed = placing?.placed();
      const moving = client.callTool({ name: "use_project", arguments: { project: OTHER } }, undefined, { signal: giveUp.signal });
      if (placed) await placed;
      placed = placing?.placed();
      const flushing = client.callTool({ name: "flush_axis", arguments: { axis: "specs" } });
      if (placed) await placed;
      await cancel(giveUp, moving);
      chat.release();
      assert.notEqual((await answering).isError, true);
      const flushed = await flushing;
      assert.equal(flushed.isError, true, JSON.stringify(flushed.content));
      assert.equal(flushed.content[0].text, "not run: the scope change sent before this call was cancelled; nothing was done");
      // Sent once the cancellation was in: runs in the scope the session kept.
      assert.equal(await holds("dev", "US-102"), true, `flush_axis left ${ctx.project}'s specs`);
      await call("use_project", { project: OTHER });
      assert.equal(await holds("dev", "US-102"), true, `flush_axis left ${OTHER}'s specs`);
      await call("use_project", { project: ctx.project });
    });

    if (!placing) {
      await check(ctx, "a write that reached the server with a failing scope change, or began before its answer, is refused", async () => {
        const raw = new RawStdioServer(ctx.args.server, serverArgs, { env, cwd: paths.cwd });
        const tool = (id, name, args) => ({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
        const line = (message) => `${JSON.stringify(message)}\n`;
        const heldBack = (reply, why) => {
          assert.equal(reply?.result?.isError, true, JSON.stringify(reply));
          assert.match(reply.result.content[0].text, why);
        };
        try {
          await raw.open("2025-06-18");
          let id = 1;
          for (const [name, args] of [["use_project", { project: `${ctx.project}-typo` }], ["use_environment", { environment: "Qa" }],
            ["set_runtime_config", { key: "TOVIK_NOPE", value: "1" }], ["set_runtime_config", { key: "TOVIK_PROJECT", value: OTHER }],
            ["set_runtime_config", { key: "TOVIK_TOP_K", value: "many" }]]) {
            const why = new RegExp(`^not run: ${name} failed: .*nothing was done\\)$`);
            // In the same write() as the scope change.
            const flush = id + 1;
            await raw.write(line(tool(id, name, args)) + line(tool(flush, "flush_axis", { axis: "specs" })));
            await raw.until(() => raw.reply(flush), "the flush's answer");
            heldBack(raw.reply(flush), why);
            // Begun before the scope change's answer, ended after it.
            const change = id + 2;
            const later = line(tool(id + 3, "flush_axis", { axis: "specs" }));
            await raw.write(line(tool(change, name, args)) + later.slice(0, 12));
            await raw.until(() => raw.reply(change), "the scope change's answer");
            await raw.write(later.slice(12));
            await raw.until(() => raw.reply(id + 3), "the second flush's answer");
            heldBack(raw.reply(id + 3), why);
            id += 4;
          }
          // A batch this session's revision refuses whole, though the scope change in it is valid.
          await raw.write(line([tool(id, "use_project", { project: OTHER })]) + line(tool(id + 1, "flush_axis", { axis: "specs" })));
          await raw.until(() => raw.reply(id + 1), "the flush's answer");
          heldBack(raw.reply(id + 1), /^not run: use_project failed: Invalid Request: batches are not supported by protocol revision 2025-06-18/);
        } finally {
          await raw.close();
        }
        assert.equal(await holds("dev", "US-102"), true, `no flush emptied ${ctx.project}/dev`);
        await call("use_project", { project: OTHER });
        assert.equal(await holds("dev", "US-102"), true, `no flush emptied ${OTHER}/dev`);
        await call("use_project", { project: ctx.project });
      });
    }

    await check(ctx, "a ping and a tools/list held back in a batch are told why, not refused as invalid", async () => {
      const batch = [
        { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "use_environment", arguments: { environment: "Qa" } } },
        { jsonrpc: "2.0", id: 2, method: "ping" }, { jsonrpc: "2.0", id: 3, method: "tools/list" },
      ];
      let replies;
      if (port) {
        const headers = { accept: "application/json" };
        const opened = await rawHttp(port, { headers, body: JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize",
          params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "batch", version: "1" } } }) });
        headers["mcp-session-id"] = opened.headers["mcp-session-id"];
        replies = JSON.parse((await rawHttp(port, { headers, body: JSON.stringify(batch) })).body);
        assert.equal((await rawHttp(port, { method: "DELETE", headers })).status, 200);
      } else {
        const raw = new RawStdioServer(ctx.args.server, serverArgs, { env, cwd: paths.cwd });
        try {
          await raw.open("2025-03-26");
          await raw.write(`${JSON.stringify(batch)}\n`);
          await raw.until(() => raw.reply(3), "the batch's answer");
          replies = raw.replies.find(Array.isArray);
        } finally {
          await raw.close();
        }
      }
      for (const id of [2, 3]) {
        const held = replies.find((reply) => reply.id === id);
        assert.equal(held?.error?.code, -32001, JSON.stringify(replies));
        assert.match(held.error.message, /^not run: use_environment failed: Invalid environment 'Qa'/);
      }
    });

    await check(ctx, "a long ingest_path holds no read of its session", async () => {
      const held = relay.holdNext();
      const ingesting = client.callTool({ name: "ingest_path", arguments: { path: paths.incoming, axis: "specs" } });
      await Promise.race([held, ingesting.then((reply) => {
        throw new Error(`ingest_path ended before it reached blob storage: ${JSON.stringify(reply.structuredContent)}`);
      })]);
      const hits = await call("query_specs", { question: "discount code" });
      assert.ok(hits.hits.length > 0);
      relay.release();
      const ingested = (await ingesting).structuredContent;
      assert.equal(ingested.ok, true, ingested.log_tail);
      assert.equal((await call("get_spec", { spec_id: "US-950" })).match, "exact");
    });

    if (port) {
      await check(ctx, "a batch whose session is deleted half-way finishes in the scope it chose", async () => {
        const headers = { accept: "application/json" };
        const opened = await rawHttp(port, { headers, body: JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize",
          params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "batch", version: "1" } } }) });
        assert.equal(opened.status, 200, opened.body);
        headers["mcp-session-id"] = opened.headers["mcp-session-id"];
        const tool = (id, name, args) => ({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
        const arrived = chat.holdNext();
        const batch = rawHttp(port, { headers, body: JSON.stringify([tool(1, "use_project", { project: OTHER }),
          tool(2, "answer", { question: "How many discount codes per order?" }), tool(3, "flush_axis", { axis: "specs" })]) });
        await Promise.race([arrived, batch.then((reply) => { throw new Error(`the batch ended before it asked the model: ${reply.body}`); })]);
        assert.equal((await rawHttp(port, { method: "DELETE", headers })).status, 200);
        chat.release();
        const reply = await batch;
        const flushed = JSON.parse(reply.body).find((answer) => answer.id === 3);
        assert.equal(JSON.parse(flushed.result.content[0].text).project, OTHER, reply.body);
        assert.equal(await holds("dev", "US-950"), true, `the flush left ${ctx.project}'s specs`);
      });
    }
  } catch (error) {
    ctx.fail(`${ctx.transport}: session order`, error);
  } finally {
    relay?.release();
    await stop().catch(() => {});
    relay?.server.closeAllConnections();
    relay?.server.close();
    chat?.release();
    chat?.server.close();
    emulator?.kill("SIGTERM");
  }
}

function check(ctx, name, body) {
  return ctx.check(`${ctx.transport}: ${name}`, body);
}

// Runs a command without blocking this process's event loop (the relay answers from it); rejects
// when it exits other than 0.
function runCommand(command, args, { cwd, env }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => { stderr += chunk; });
    child.on("error", reject);
    child.on("close", (code) => (code === 0 ? resolve() : reject(new Error(`${command} ${args.join(" ")} exited ${code}\n${stderr}`))));
  });
}

// A fetch for the client's transport that sends each POST's head with "Expect: 100-continue" and
// its body once the server has answered that; `placed()` resolves when the next POST got it, and
// `cancelled()` when the server answered the next POST carrying a cancellation.
export function placingFetch() {
  let waiting = [];
  let cancelling = [];
  const fetch = (url, init = {}) => {
    if ((init.method ?? "GET") !== "POST") return globalThis.fetch(url, init);
    const target = new URL(url);
    const headers = { ...Object.fromEntries(new Headers(init.headers).entries()), expect: "100-continue" };
    return new Promise((resolve, reject) => {
      const request = http.request({ host: target.hostname, port: target.port, path: target.pathname + target.search,
        method: "POST", headers, agent: false });
      let sent = false;
      request.on("continue", () => {
        sent = true;
        request.end(init.body);
        const placed = waiting;
        waiting = [];
        for (const done of placed) done();
      });
      const cancels = String(init.body ?? "").includes('"notifications/cancelled"');
      const told = cancels ? cancelling : [];
      if (cancels) cancelling = [];
      request.on("response", (response) => {
        if (!sent) request.end();
        for (const done of told) done();
        const replyHeaders = new Headers();
        for (const [name, value] of Object.entries(response.headers)) replyHeaders.set(name, [value].flat().join(", "));
        const empty = [204, 205, 304].includes(response.statusCode);
        resolve(new Response(empty ? null : Readable.toWeb(response), { status: response.statusCode, headers: replyHeaders }));
      });
      request.on("error", reject);
      init.signal?.addEventListener("abort", () => request.destroy(new Error("aborted")));
    });
  };
  return {
    fetch,
    placed: () => new Promise((done) => waiting.push(done)),
    cancelled: () => new Promise((done) => cancelling.push(done)),
  };
}

// Relays requests to the emulator; holdNext() holds every request from then on until release(),
// and resolves once the first of them came.
function startRelay(upstreamPort) {
  const relay = { held: null, arrived: null };
  const forward = (request, body, response) => {
    const upstream = http.request({ host: "127.0.0.1", port: upstreamPort, method: request.method, path: request.url,
      headers: request.headers }, (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
    upstream.on("error", (error) => response.destroy(error));
    upstream.end(body);
  };
  relay.server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const body = Buffer.concat(chunks);
      if (!relay.held) return forward(request, body, response);
      relay.held.push(() => forward(request, body, response));
      relay.arrived?.();
      relay.arrived = null;
    });
  });
  relay.holdNext = () => new Promise((arrived) => {
    relay.held = [];
    relay.arrived = arrived;
  });
  relay.release = () => {
    const held = relay.held ?? [];
    relay.held = null;
    for (const go of held) go();
  };
  return listenOnLoopback(relay.server).then((port) => Object.assign(relay, { port }));
}
