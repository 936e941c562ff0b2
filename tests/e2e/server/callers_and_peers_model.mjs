// What must hold in a mix of callers and peers (callers_and_peers.mjs runs the mixes), kept apart
// from the driver that runs them: each invariant has a name, each answer is judged here, and a
// failing mix says which invariant broke.

import { scaledMs } from "../../support/mcp_testkit.mjs";

// Scaled on a slow machine by the setting every test reads (TOVIK_TEST_TIME_SCALE); never below
// what a quiet machine needs.
export const BOUNDS = {
  health: scaledMs(5_000),
  // A well-behaved call is served in this time, attackers or not: waiting is not serving. A busy
  // two-core machine runs a query in well under a second; the rest is room for the attackers' load.
  served: scaledMs(20_000),
  // A hang, not a slow machine: beyond it an exchange is given up.
  exchange: scaledMs(90_000),
  memoryMarginMb: 300,
  stop: scaledMs(5_000),
  // What a start takes beyond its storage deadline: its own start-up and the command it runs.
  startMargin: scaledMs(15_000),
  // A project's write lease lives this long unrenewed: one a write could not let go while blob
  // storage failed it keeps the next write waiting that long after the fault.
  lease: 30_000,
};

export const INVARIANTS = {
  health: `/health answers 200 within ${BOUNDS.health} ms`,
  served: `a well-behaved caller (one call at a time) is served, a reader within ${BOUNDS.served} ms: never 503, never refused`,
  write: "a write is stored, or refused only because blob storage failed it (its backup, its write lease, a read it needs first); " +
    `one that met no fault of blob storage (nor a lease one left held), within ${BOUNDS.served} ms`,
  firstServed: "the first well-behaved call is served once the grant table answers",
  revoked: "a disabled or removed row stops counting within the bound, and for good",
  revokedWaiting: "a call whose turn comes after its row stopped counting is refused, however early it came",
  memory: "the server's memory (resident, and what its connections have yet to send) stays within the margin of what it held before the mix",
  after: `once the mix is over a well-behaved caller opens a session and is served within ${BOUNDS.served} ms`,
  stop: "SIGTERM ends the server within the bound with status 0",
  start: "a start against a store that never answers ends within its storage deadline with status 0, saying it stopped asking",
  attacker: "every attacker ran as drawn",
  tenant: "a key is never answered from another key's session, nor ends it",
  ended: "a session that ended (deleted, or made way for another) answers no call sent after its end was told",
  noFault: "no request, however hostile, is answered 500",
};

const NO_PROJECT = "reaches no project";
// A write refused for what blob storage did: its backup failed, or what it must take or read there
// first (its write lease, whether another command's run is under way, the project's id reservation,
// its registry copy) could not be had, the cause named.
const STORAGE_FAILED = new RegExp(["its snapshot backup failed", "write lease of project '[^']*' in blob storage",
  "cannot (take|read) [^(\"]*? in blob storage \\("].join("|"));

// What a tool call's answer says: "served" (a result that is no refusal), "revoked" (the grant
// reaches no project), "refused" (another refusal or error), or "failed" (no 200 JSON-RPC result).
export function outcome(reply) {
  if (reply.status !== 200) return "failed";
  let parsed;
  try {
    parsed = JSON.parse(reply.body);
  } catch {
    return "failed";
  }
  const result = parsed.result;
  if (!result) return "failed";
  const text = JSON.stringify(result);
  if (result.isError) return text.includes(NO_PROJECT) ? "revoked" : STORAGE_FAILED.test(text) ? "storageFailed" : "refused";
  return "served";
}

// The judge of one mix: told each answer and reading, it records what broke, by invariant.
export class MixModel {
  // `blobFaults`: the windows ({ from, to }, ms from t0) in which blob storage misbehaves.
  constructor(now = () => Date.now(), blobFaults = []) {
    this.now = now;
    this.blobFaults = blobFaults;
    this.t0 = Number.POSITIVE_INFINITY;
    this.violations = [];
    // The victim's row: null until it is disabled or removed; then when the server first refused it.
    this.revoking = false;
    this.refusedAt = null;
    this.lastServed = null;
  }

  broke(invariant, what, caller) {
    if (!(invariant in INVARIANTS)) throw new Error(`no invariant ${invariant}`);
    this.violations.push({ at: this.now() - this.t0, invariant, caller, what });
  }

  // /health answered `answer` after `took` ms.
  health(answer, took) {
    if (answer !== 200 || took > BOUNDS.health) this.broke("health", `/health answered ${answer} after ${took} ms`);
  }

  // A reader's answer to `what` ("initialize" or "call"): a result, in time.
  reader(caller, what, reply) {
    const ok = reply.status === 200 && (what === "initialize" || outcome(reply) === "served");
    this.judged(caller, what, reply, ok, "served");
  }

  // A writer's answer: stored, or told honestly that blob storage failed it. A write waits on blob
  // storage: one that met a fault of it (a request stalled then stays stalled), or a lease a write
  // that met one could not let go, has the exchange's bound; one sent after that has the reader's,
  // since waiting is not serving.
  writer(caller, what, reply) {
    const said = outcome(reply);
    const ok = reply.status === 200 && (what === "initialize" || said === "served" || said === "storageFailed");
    const sent = this.now() - (reply.ms ?? 0) - this.t0;
    const metFault = this.blobFaults.some((window) => sent < window.to + BOUNDS.lease);
    if (ok && !metFault && reply.ms > BOUNDS.served) {
      return this.broke("write", `${what} sent at ${sent} ms, after blob storage's faults, answered after ${reply.ms} ms`, caller);
    }
    this.judged(caller, what, reply, ok, reply.status === 200 && said !== "failed" ? "write" : "served", BOUNDS.exchange);
  }

  // The victim: served until its row goes, then refused within the bound, and for good.
  victim(caller, what, reply) {
    if (what === "initialize") return this.judged(caller, what, reply, reply.status === 200, "served");
    const said = outcome(reply);
    if (said === "served") this.lastServed = this.now();
    if (!this.revoking) return this.judged(caller, what, reply, said === "served", "served");
    if (said === "revoked") {
      this.refusedAt ??= this.now();
      return this.judged(caller, what, reply, true, "revoked");
    }
    // Served after its row went: allowed until the refusal came, never after.
    const invariant = said === "served" ? "revoked" : "served";
    this.judged(caller, what, reply, said === "served" && this.refusedAt === null, invariant);
  }

  judged(caller, what, reply, ok, invariant, bound = BOUNDS.served) {
    if (!ok) this.broke(invariant, `${what}: ${reply.status} ${reply.body.slice(0, 240)}`, caller);
    else if (reply.ms !== undefined && reply.ms > bound) {
      this.broke("served", `${what} answered after ${reply.ms} ms: ${reply.status} ${reply.body.slice(0, 120)}`, caller);
    }
  }

  // The official client's exchange that failed or took `ms`.
  sdk(what, ms, failure) {
    if (failure) this.broke("served", failure, "sdk");
    else if (ms > BOUNDS.served) this.broke("served", `${what} answered after ${ms} ms`, "sdk");
  }

  // Revocation, once the mix is over: `deadline` by when the row must have stopped counting.
  revocation({ revokedAt, deadline, how }) {
    const at = (time) => time - this.t0;
    if (this.refusedAt === null) {
      this.broke("revoked", `the key whose row was ${how} at ${at(revokedAt)} ms was not refused by ${at(deadline)} ms, the bound` +
        (this.lastServed > revokedAt ? ` (last served at ${at(this.lastServed)} ms)` : " (and not served either)"));
    } else if (this.refusedAt > deadline) {
      this.broke("revoked", `the key whose row was ${how} at ${at(revokedAt)} ms was refused only at ${at(this.refusedAt)} ms ` +
        `(bound: ${at(deadline)} ms)`);
    }
  }

  // A holder whose row went with the victim's: what it was served, and when its calls' turns came.
  revokedHolder({ lastServedAt, servedAfter }, { revokeAt, deadline }) {
    if (lastServedAt && lastServedAt > deadline) {
      this.broke("revoked", `a holder whose row went at ${revokeAt} ms was served at ${lastServedAt - this.t0} ms ` +
        `(bound: ${deadline - this.t0} ms)`);
    }
    // Once the victim was refused the map held the holder's row gone too: calls whose turn came
    // after that (a second's slack for their body's end to be seen) run on it, whenever they came.
    const late = this.refusedAt === null ? [] : servedAfter.filter((ended) => ended > this.refusedAt + 1000);
    if (late.length > 0) {
      this.broke("revokedWaiting", `calls of a holder whose row went were served though their turn came at ` +
        `${late[0] - this.t0} ms, after the server refused the victim (at ${this.refusedAt - this.t0} ms)`);
    }
  }

  // A start beside the mix against a silent store, given `seconds` for its storage calls: how it
  // ended ({ "exit <status>": 1, took_ms, said }).
  silentStart(seconds, ended) {
    const bound = seconds * 1000 + BOUNDS.startMargin;
    if (!ended["exit 0"]) this.broke("start", `the start ended ${JSON.stringify(ended)}, not with status 0`, "silentStoreStart");
    else if (ended.took_ms > bound) {
      this.broke("start", `the start took ${ended.took_ms} ms with ${seconds} s for its storage calls (bound: ${bound} ms)`, "silentStoreStart");
    } else if (ended.said !== 1) {
      this.broke("start", "the start did not say that it stopped asking the store", "silentStoreStart");
    }
  }

  // What an attacker was answered: { role, statuses } (statuses by "<what> <status>" or status).
  attacked({ role, statuses }) {
    if (statuses.crossServed > 0 || statuses.crossEnded > 0) {
      this.broke("tenant", `another key was answered ${statuses.crossServed} times from a session not its own, ` +
        `and ended it ${statuses.crossEnded} times`, role);
    }
    if (statuses.servedAfterEnd > 0) {
      this.broke("ended", `a session answered ${statuses.servedAfterEnd} calls sent after its end was told`, role);
    }
    const faults = Object.entries(statuses).filter(([what]) => /(^| )500$/.test(what));
    if (faults.length > 0) this.broke("noFault", `answered 500: ${faults.map(([what, n]) => `${what} x${n}`).join(", ")}`, role);
  }

  // Once the mix is over: a session opened (`opened`) and a call in it (`called`, or `opened` again
  // when no session came), the pair within the bound a reader has.
  after(opened, called) {
    if (outcome(called) !== "served") this.broke("after", `after the mix a well-behaved call got ${called.status} ${called.body.slice(0, 240)}`);
    else if (opened.ms + called.ms > BOUNDS.served) this.broke("after", `after the mix a well-behaved call took ${opened.ms + called.ms} ms`);
  }

  memory(baselineMb, peakMb) {
    if (peakMb > baselineMb + BOUNDS.memoryMarginMb) {
      this.broke("memory", `memory held (resident and unsent) rose from ${baselineMb.toFixed(0)} MB to ${peakMb.toFixed(0)} MB`);
    }
  }
}
