// What must hold in a mix of callers and peers (callers_and_peers.mjs runs the mixes), kept apart
// from the driver that runs them: each invariant has a name, each answer is judged here, and a
// failing mix says which invariant broke.

import { scaledMs } from "../../support/mcp_testkit.mjs";

// Scaled on a slow machine (TOVIK_TEST_TIME_SCALE, as every test's bounds); never below what a
// quiet machine needs.
export const BOUNDS = {
  health: scaledMs(5_000),
  // A well-behaved call is served in this time, attackers or not: waiting is not serving. A busy
  // two-core machine runs a query in well under a second; the rest is room for the attackers' load.
  served: scaledMs(20_000),
  // A hang, not a slow machine: beyond it an exchange is given up.
  exchange: scaledMs(90_000),
  memoryMarginMb: 300,
  stop: scaledMs(5_000),
};

export const INVARIANTS = {
  health: `/health answers 200 within ${BOUNDS.health} ms`,
  served: `a well-behaved caller (one call at a time) is served, a reader within ${BOUNDS.served} ms: never 503, never refused`,
  write: "a write is stored, or refused only because blob storage failed it (its backup, its write lease)",
  firstServed: "the first well-behaved call is served once the grant table answers",
  revoked: "a disabled or removed row stops counting within the bound, and for good",
  revokedWaiting: "a call whose turn comes after its row stopped counting is refused, however early it came",
  memory: "the server's memory (resident, and what its connections have yet to send) stays within the margin of what it held before the mix",
  after: "once the mix is over a well-behaved caller is served at once",
  stop: "SIGTERM ends the server within the bound with status 0",
  attacker: "every attacker ran as drawn",
};

const NO_PROJECT = "reaches no project";
// A write refused for what blob storage did: its backup failed, or its write lease could not be had.
const STORAGE_FAILED = /its snapshot backup failed|write lease of project '[^']*' in blob storage/;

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
  constructor(now = () => Date.now()) {
    this.now = now;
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
  // storage, which the mix makes slow: it has the exchange's bound, not the reader's.
  writer(caller, what, reply) {
    const said = outcome(reply);
    const ok = reply.status === 200 && (what === "initialize" || said === "served" || said === "storageFailed");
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

  memory(baselineMb, peakMb) {
    if (peakMb > baselineMb + BOUNDS.memoryMarginMb) {
      this.broke("memory", `memory held (resident and unsent) rose from ${baselineMb.toFixed(0)} MB to ${peakMb.toFixed(0)} MB`);
    }
  }
}
