// Starts tovik-server over stdio with the official MCP client and asks it a few questions,
// printing the hits readably. Used by scripts/demo; the environment selects the store.
//   node demo_client.mjs --server <tovik-server> --project <slug> --node-modules <dir>

import { createRequire } from "node:module";
import { join } from "node:path";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
const require = createRequire(join(args["node-modules"], "@modelcontextprotocol/sdk/package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const client = new Client({ name: "tovik-demo", version: "1.0.0" });
await client.connect(new StdioClientTransport({
  command: args.server, args: ["--project", args.project, "--env", "dev"], env: process.env, stderr: "ignore",
}));

async function call(name, toolArgs) {
  const result = await client.callTool({ name, arguments: toolArgs });
  if (result.isError) throw new Error(`${name} failed: ${result.content.map((part) => part.text).join("")}`);
  return result.structuredContent;
}

const oneLine = (text, width = 110) => {
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length > width ? `${flat.slice(0, width - 1)}…` : flat;
};

function show(title, result) {
  console.log(`\n${title}`);
  if (result.hits.length === 0) console.log("  (no hits)");
  for (const [i, hit] of result.hits.entries()) {
    console.log(`  ${i + 1}. ${hit.doc_id}  score ${hit.score.toFixed(3)}`);
    console.log(`     ${oneLine(hit.text)}`);
  }
}

// Prints the tool, the question exactly as sent, and the hits, or what the server refused and why
// (the user guide answers only once `tovik-admin seed-help` has seeded it, say).
async function ask(name, toolArgs) {
  const question = toolArgs.question ?? toolArgs.symptom;
  const result = await client.callTool({ name, arguments: toolArgs });
  if (result.isError && result.structuredContent?.error) {
    console.log(`\n${name}: ${question}\n  (refused: ${result.structuredContent.error})`);
    return;
  }
  if (result.isError) throw new Error(`${name} failed: ${result.content.map((part) => part.text).join("")}`);
  show(`${name}: ${question}`, result.structuredContent);
}

const info = await call("tovik_info", {});
console.log(`Connected to ${client.getServerVersion().name} ${client.getServerVersion().version}: project ${info.project} (id ${info.project_id}), environment ${info.environment}`);
// tovik_info lists the three prose collections; the code collection follows the same naming.
const collections = { ...info.collections, code: `${info.effective_prefix}_code` };
console.log(`Collections: ${Object.entries(collections).map(([axis, name]) => `${axis} ${name}`).join(", ")}`);

await ask("query_specs", { question: "How are discount codes applied at checkout?", k: 3 });
await ask("query_specs", { question: "Who is the on-call lead for promo-engine?", k: 3 });
await ask("query_bugs", { symptom: "totals are off by one cent between cart and payment", k: 3 });
await ask("query_code", { question: "where are payment webhooks de-duplicated?", k: 3 });
await ask("query_devops", { question: "open work on guest checkout", k: 3 });
await ask("tovik_docs", { question: "how do I link a code folder", k: 2 });
const spec = await call("get_spec", { spec_id: "ADR-001" });
show(`get_spec ADR-001 (${spec.match})`, spec);

await client.close();
