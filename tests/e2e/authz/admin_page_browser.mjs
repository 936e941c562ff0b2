// The key-administration page in a real browser: headless Chromium driven by puppeteer-core
// unlocks with an admin key, creates a key, sees it listed, deletes it, and shows stored markup
// as text; a key made disabled by the command opens the page only while enabled, and an
// administrator of one project may look but not change keys. The grant table is the storage
// emulator on loopback with a random account key.
//   node admin_page_browser.mjs --authz <tovik-authz> --node-modules <dir> --chromium <path>
//                               [--screenshot <file outside the tree>]
// Exit 0 when every check passes, 1 on a failure, 77 (skip) when Chromium or a package is absent.

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

import { makeChecker, parseArgs, startAzurite, startHttpServerProcess } from "../../support/mcp_testkit.mjs";

const args = parseArgs();
const modules = args["node-modules"] ?? "";
const azuriteTable = join(modules, ".bin", "azurite-table");
const puppeteerManifest = join(modules, "puppeteer-core", "package.json");
for (const [what, path] of [["chromium", args.chromium], ["azurite", azuriteTable], ["puppeteer-core", puppeteerManifest]]) {
  if (!path || !existsSync(path)) {
    console.log(`SKIP: ${what} is not installed (run scripts/setup)`);
    process.exit(77);
  }
}
const puppeteer = createRequire(puppeteerManifest)("puppeteer-core");

const work = mkdtempSync(join(tmpdir(), "tovik-authz-page-"));
const children = [];
let browser;
const { check, fail, finish } = makeChecker();

try {
  const account = "tovikacct";
  const accountKey = randomBytes(32).toString("base64");
  const table = await startAzurite(modules, "table", { account, key: accountKey });
  children.push(table.child);
  const tablePort = table.port;

  const adminKey = `tv_${randomBytes(32).toString("base64url")}`;
  const env = {
    ...Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith("TOVIK_"))),
    TOVIK_AUTHZ_CONNECTION_STRING: `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${accountKey};` +
      `TableEndpoint=http://127.0.0.1:${tablePort}/${account}`,
    TOVIK_AUTHZ_TABLE: "pagegrants",
    TOVIK_ADMIN_API_KEYS: adminKey,
  };
  const markup = "<img src=x onerror=window.pwned=1>";
  const seeded = spawnSync(args.authz, ["set-group", markup, "--projects", "<b>bold</b>", "--scope", "read"], { env, encoding: "utf8" });
  assert.equal(seeded.status, 0, seeded.stderr);

  // Port 0: the page picks its own and says which.
  const pageServer = await startHttpServerProcess(args.authz, ["serve", "--port", "0"],
    { env, listening: /tovik key admin on http:\/\/127\.0\.0\.1:(\d+)/ });
  children.push(pageServer.child);
  const pagePort = pageServer.port;
  const url = `http://127.0.0.1:${pagePort}/`;

  browser = await puppeteer.launch({
    executablePath: args.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"],
  });
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  // A refused call (the wrong key above) is logged as a failed load; anything else, a policy
  // violation included, is a problem.
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) problems.push(message.text());
  });
  const dialogs = [];
  page.on("dialog", async (dialog) => { dialogs.push(dialog.message()); await dialog.accept(); });
  const status = () => page.$eval("#status", (el) => ({ text: el.textContent, style: el.className }));
  const waitStatus = (text) => page.waitForFunction((t) => document.getElementById("status").textContent === t, { timeout: 20_000 }, text);
  await page.goto(url);

  await check("a wrong key is refused and nothing is shown", async () => {
    await page.type("#key", "tv_wrong");
    await page.click("#unlock");
    await waitStatus("unauthorized — check the admin key");
    assert.equal((await status()).style, "err");
    assert.equal(await page.$eval("#panel", (el) => el.hidden), true);
    assert.equal(await page.$eval("#grants", (el) => el.hidden), true);
  });

  await check("the admin key unlocks and stored markup shows as text", async () => {
    await page.$eval("#key", (el) => { el.value = ""; });
    await page.type("#key", `  ${adminKey} `);
    await page.click("#unlock");
    await waitStatus("unlocked (1 grants)");
    assert.equal((await status()).style, "ok");
    const cells = await page.$$eval("#rows tr td", (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(cells, ["group", `${markup.slice(0, 12)}…`, "<b>bold</b>", "read", "✓", "delete"]);
    assert.equal(await page.$$eval("#rows img, #rows b", (found) => found.length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  let madeKey;
  await check("a new key is shown once and listed", async () => {
    await page.$eval("#projects", (el) => { el.value = "alpha,beta"; });
    await page.select("#scope", "admin");
    await page.type("#label", "from the page");
    await page.click("#generate");
    await waitStatus("unlocked (2 grants)");
    const out = await page.$eval("#out", (el) => el.textContent);
    assert.match(out, /^Save now \(shown once\): tv_[A-Za-z0-9_-]{43}$/);
    madeKey = out.slice("Save now (shown once): ".length);
    const rows = await page.$$eval("#rows tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    const keyRow = rows.find((row) => row[0] === "apikey");
    assert.ok(keyRow, JSON.stringify(rows));
    assert.deepEqual(keyRow.slice(2, 5), ["alpha, beta", "admin", "✓"]);
    assert.ok(keyRow[1].endsWith("…"));
    const shown = spawnSync(args.authz, ["show", "--key", "-"], { env, input: `${madeKey}\n`, encoding: "utf8" });
    assert.match(shown.stdout, /admin: {4}True/);
  });

  await check("a row is deleted after confirmation", async () => {
    const buttons = await page.$$("#rows tr");
    for (const row of buttons) {
      const kind = await row.$eval("td", (td) => td.textContent);
      if (kind === "apikey") await (await row.$("button")).click();
    }
    await waitStatus("unlocked (1 grants)");
    assert.equal(dialogs.length, 1);
    assert.match(dialogs[0], /^Delete apikey [0-9a-f]{12}…\?$/);
  });

  if (args.screenshot) await page.screenshot({ path: args.screenshot, fullPage: true });

  await check("the key is kept only while the page lives", async () => {
    assert.equal(await page.evaluate(() => sessionStorage.length + localStorage.length), 0);
    await page.reload();
    assert.equal(await page.$eval("#key", (el) => el.value), "");
    assert.equal(await page.$eval("#grants", (el) => el.hidden), true);
  });

  const makeKey = (...flags) => {
    const made = spawnSync(args.authz, ["add-key", "--scope", "admin", ...flags], { env, encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    return made.stdout.split("\n")[1].trim();
  };
  const rowKinds = () => page.$$eval("#rows tr", (trs) => trs.map((tr) => tr.children[0].textContent));
  const unlockWith = async (key, expected) => {
    await page.$eval("#key", (el) => { el.value = ""; });
    await page.type("#key", key);
    await page.click("#unlock");
    await waitStatus(expected);
  };

  await check("a key made disabled unlocks only while its row is enabled", async () => {
    const key = makeKey("--projects", "*", "--disabled");
    const listed = spawnSync(args.authz, ["list"], { env, encoding: "utf8" });
    assert.match(listed.stdout, /^apikey {2}[0-9a-f]{64} .* \(disabled\)$/m);
    await unlockWith(key, "unauthorized — check the admin key");
    const toggle = (command) => {
      const done = spawnSync(args.authz, [command, "apikey", "--raw-key", "-"], { env, input: `${key}\n`, encoding: "utf8" });
      assert.equal(done.status, 0, done.stderr);
    };
    toggle("enable");
    await unlockWith(key, "unlocked (2 grants)");
    toggle("disable");
    await page.click("#unlock");
    await waitStatus("unauthorized — check the admin key");
  });

  await check("an administrator of one project lists the keys but cannot make or delete one", async () => {
    const key = makeKey("--projects", "alpha");
    await unlockWith(key, "unlocked (3 grants)");
    await page.$eval("#projects", (el) => { el.value = "*"; });
    await page.select("#scope", "admin");
    await page.click("#generate");
    await waitStatus("create failed");
    for (const row of await page.$$("#rows tr")) {
      if ((await row.$eval("td", (td) => td.textContent)) === "group") await (await row.$("button")).click();
    }
    await waitStatus("unlocked (3 grants)");
    assert.deepEqual((await rowKinds()).sort(), ["apikey", "apikey", "group"]);
    const listed = spawnSync(args.authz, ["list"], { env, encoding: "utf8" });
    assert.equal(listed.stdout.trim().split("\n").length, 3, listed.stdout);
  });

  await check("the page ran under its policy without errors", async () => {
    assert.deepEqual(problems, []);
  });
} catch (error) {
  fail("browser run", error);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const child of children) if (child.pid) try { process.kill(child.pid, "SIGTERM"); } catch {}
  rmSync(work, { recursive: true, force: true });
}
finish();
