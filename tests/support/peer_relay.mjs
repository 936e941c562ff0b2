// A relay on a free loopback port in front of one peer of the server (a service of the storage
// emulator, an identity provider). Each request is passed on, unless the fault that `faultNow()`
// names when it arrives meets it instead:
//   stall:   never answered, the connection held open;
//   trickle: passed on, and the peer's answer sent back `rate` bytes a second after its head;
//   drip:    passed on, and the peer's whole answer, its head too, sent back one byte at a time,
//            `rate` bytes a second;
//   flood:   answered 200 with a body that never ends (with or without a length announced);
//   close:   the connection dropped without an answer;
//   5xx:     answered 503 or 500 as a busy service answers, nothing passed on.
// A request decides at its arrival: one met by a fault goes on with it after the fault is over,
// while the requests that come later are passed on.

import http from "node:http";

import { listenOnLoopback } from "./mcp_testkit.mjs";

const FLOOD_PIECE = Buffer.from(`${JSON.stringify({ PartitionKey: "apikey", RowKey: "f".repeat(64), note: "x".repeat(900) })},`);

// Resolves to { port, counts, close() }. `faultNow()` answers null (pass) or { kind, rate, length }.
export async function startPeerRelay(upstreamPort, faultNow) {
  const open = new Set();
  const timers = new Set();
  const counts = { pass: 0, stall: 0, trickle: 0, drip: 0, flood: 0, close: 0, "5xx": 0 };
  let closing = false;

  const every = (ms, tick) => {
    const timer = setInterval(() => {
      if (tick() === false) {
        clearInterval(timer);
        timers.delete(timer);
      }
    }, ms);
    timers.add(timer);
  };

  // The peer's whole answer to `request` with its `body`, as bytes on the wire (closing the connection after).
  const fetchUpstream = (request, body) => new Promise((resolve) => {
    const upstream = http.request({ host: "127.0.0.1", port: upstreamPort, method: request.method, path: request.url,
      headers: request.headers, agent: false }, (answer) => {
      const chunks = [];
      answer.on("data", (chunk) => chunks.push(chunk));
      answer.on("end", () => {
        const payload = Buffer.concat(chunks);
        const headers = Object.entries(answer.headers)
          .filter(([name]) => !["connection", "transfer-encoding", "content-length", "keep-alive"].includes(name))
          .flatMap(([name, value]) => (Array.isArray(value) ? value : [value]).map((one) => `${name}: ${one}\r\n`)).join("");
        resolve(Buffer.concat([Buffer.from(`HTTP/1.1 ${answer.statusCode} ${answer.statusMessage}\r\n${headers}` +
          `content-length: ${payload.length}\r\nconnection: close\r\n\r\n`), payload]));
      });
      answer.on("error", () => resolve(null));
    });
    upstream.on("error", () => resolve(null));
    upstream.end(body);
  });

  const pass = (request, response, body) => {
    const upstream = http.request({ host: "127.0.0.1", port: upstreamPort, method: request.method, path: request.url,
      headers: request.headers, agent: false }, (answer) => {
      response.writeHead(answer.statusCode, answer.statusMessage, answer.headers);
      answer.pipe(response);
    });
    upstream.on("error", () => response.destroy());
    upstream.end(body);
  };

  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      const body = Buffer.concat(chunks);
      const fault = closing ? { kind: "close" } : faultNow();
      const socket = request.socket;
      counts[fault?.kind ?? "pass"] += 1;
      switch (fault?.kind) {
        case undefined:
          return pass(request, response, body);
        case "stall":
          return undefined;
        case "close":
          return socket.destroy();
        case "5xx": {
          const status = fault.status ?? 503;
          response.writeHead(status, { "content-type": "application/xml", "x-ms-error-code": "ServerBusy" });
          return response.end(`<?xml version="1.0" encoding="utf-8"?><Error><Code>ServerBusy</Code></Error>`);
        }
        case "trickle":
        case "drip": {
          const answer = await fetchUpstream(request, body);
          if (!answer) return socket.destroy();
          const head = answer.indexOf("\r\n\r\n") + 4;
          let sent = fault.kind === "drip" ? 0 : head;
          socket.write(answer.subarray(0, sent));
          const rate = Math.max(1, fault.rate ?? 1);
          return every(fault.kind === "drip" ? Math.ceil(1000 / rate) : 1000, () => {
            if (socket.destroyed || closing) return false;
            const step = fault.kind === "drip" ? 1 : rate;
            socket.write(answer.subarray(sent, sent + step));
            sent += step;
            if (sent < answer.length) return true;
            socket.end();
            return false;
          });
        }
        case "flood": {
          socket.write(`HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\n` +
            (fault.length ? `content-length: ${fault.length}\r\n` : "") + `\r\n{"value":[`);
          const pump = () => {
            while (!socket.destroyed && !closing) {
              if (!socket.write(FLOOD_PIECE)) return socket.once("drain", pump);
            }
            return undefined;
          };
          return pump();
        }
        default:
          throw new Error(`unknown fault ${fault.kind}`);
      }
    });
  });
  server.on("connection", (socket) => {
    open.add(socket);
    socket.on("close", () => open.delete(socket));
    socket.on("error", () => {});
  });
  const port = await listenOnLoopback(server);
  return {
    port,
    counts,
    close() {
      closing = true;
      for (const timer of timers) clearInterval(timer);
      for (const socket of open) socket.destroy();
      return new Promise((done) => server.close(() => done()));
    },
  };
}
