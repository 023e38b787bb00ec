// The status page in real headless Chromium, served from an allowed origin, against a
// running helper core (the headless executable with a temporary HOME).
//
//   node status_page.test.mjs PATH-TO-sorvalinth-helper-headless PATH-TO-dist/index.html
//
// Every request stays on 127.0.0.1: the product's web origin is answered by the test itself
// and Chromium resolves no other name.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

const BRIDGE_PORT = 8765; // the bridge's fixed port; the page always talks to this one
const PAGE_PORT = 5173; // http://127.0.0.1:5173 is on the bridge's origin allow-list
const PAGE_ORIGIN = `http://127.0.0.1:${PAGE_PORT}`;
const BRIDGE = `http://127.0.0.1:${BRIDGE_PORT}`;
const CHROMIUM = "/usr/bin/chromium";

const [helperBin, pageFile] = process.argv.slice(2);
if (!helperBin || !pageFile) {
  console.error("usage: node status_page.test.mjs HEADLESS-HELPER INDEX-HTML");
  process.exit(2);
}
const pageHtml = fs.readFileSync(pageFile, "utf8");
const WEB_ORIGIN = /<meta name="sorvalinth-web-origin" content="([^"]+)">/.exec(pageHtml)[1];

let work, helper, pageServer, context, page;
let helperOutput = "";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, predicate, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Requests to the bridge from the test itself, with the page origin for pairing.
function request(method, route, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${BRIDGE}${route}`, { method, headers }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (data += c));
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

let token = "";
async function bridgeToken() {
  if (!token) {
    const r = await request("GET", "/pair", { headers: { Origin: PAGE_ORIGIN } });
    assert.equal(r.status, 200, `pairing from the test: ${r.body}`);
    token = JSON.parse(r.body).token;
  }
  return token;
}

async function postLog(text) {
  const r = await request("POST", "/log", {
    body: text,
    headers: { Authorization: `Bearer ${await bridgeToken()}`, "Content-Type": "text/plain" },
  });
  assert.equal(r.status, 204, r.body);
}

const rowValue = (row) => page.locator(`#row-${row} .value`).textContent();
const rowOn = (row) => page.locator(`#row-${row} .dot`).evaluate((d) => d.classList.contains("on"));

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "status-page-"));
  const home = path.join(work, "home");
  fs.mkdirSync(home);

  // The helper core, with nothing of this machine's own settings.
  const env = { PATH: process.env.PATH, HOME: home };
  helper = spawn(helperBin, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  helper.stdout.on("data", (c) => (helperOutput += c));
  helper.stderr.on("data", (c) => (helperOutput += c));
  await until("the bridge to answer /healthz", async () => {
    try {
      return (await request("GET", "/healthz")).status === 200;
    } catch {
      return false;
    }
  }, 20000);

  // The page, from an allowed origin.
  pageServer = http.createServer((req, res) => {
    if (req.url === "/" || req.url === "/index.html") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      res.end(pageHtml);
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => pageServer.listen(PAGE_PORT, "127.0.0.1", r));

  context = await chromium.launchPersistentContext(path.join(work, "chromium-profile"), {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
    ],
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: PAGE_ORIGIN });
  // The product's web origin is answered here, never looked up.
  await context.route((url) => url.origin === WEB_ORIGIN, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<title>web origin stand-in</title>" }));
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${PAGE_ORIGIN}/index.html`);
});

after(async () => {
  await context?.close().catch(() => {});
  pageServer?.close();
  if (helper && helper.exitCode === null) {
    helper.kill("SIGTERM");
    await new Promise((r) => helper.once("exit", r));
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test("pairs with the bridge and shows health and the local address", async () => {
  await until("the version from /healthz", async () => (await page.locator("#version").textContent()) === "0.2.20");
  assert.equal(await rowValue("lan"), "off");
  assert.equal(await rowOn("lan"), false);
  assert.equal(await rowValue("logging"), "off");
  assert.equal(await rowOn("bridge"), true);
  assert.equal(await rowValue("bridge"), "localhost:8765");
  await until("the local address row", async () => /^[0-9.]+:6010$/.test(await rowValue("emulator")));

  // The log is guarded by the token: lines only show once the page has paired.
  await until("log lines in the pane", async () => (await page.locator("#log .line").count()) > 0);
  assert.match(helperOutput, /\[req\] GET \/pair -> 200/);
  assert.doesNotMatch(helperOutput, /\[pair\] refused/);
});

test("renders log lines as plain text with their colours", async () => {
  await postLog('<img src=x onerror="window.__injected=1"><b>bold</b> UNMATCHED [req] marker-red');
  await postLog("[lovense] marker-amber");
  const red = page.locator("#log .line", { hasText: "marker-red" });
  await until("the markup line", async () => (await red.count()) === 1);
  assert.match(await red.textContent(), /<img src=x onerror="window.__injected=1"><b>bold<\/b> UNMATCHED \[req\]/);
  assert.equal(await page.locator("#log img, #log b").count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  const style = await red.evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).fontWeight]);
  assert.deepEqual(style, ["rgb(248, 113, 113)", "700"]);

  const amber = page.locator("#log .line", { hasText: "marker-amber" });
  await until("the lovense line", async () => (await amber.count()) === 1);
  assert.equal(await amber.evaluate((e) => getComputedStyle(e).color), "rgb(252, 211, 77)");
});

test("filters trimmed and case-insensitively, and counts the shown lines", async () => {
  await page.locator("#auto-scroll").uncheck();
  await page.fill("#filter", "  LOVENSE  ");
  const shown = await page.locator("#log .line").allTextContents();
  assert.ok(shown.length >= 1);
  for (const line of shown) assert.match(line.toLowerCase(), /lovense/);
  const count = await page.locator("#line-count").textContent();
  assert.equal(count, `${shown.length} ${shown.length === 1 ? "line" : "lines"}`);

  await page.fill("#filter", "no line holds this text");
  assert.equal(await page.locator("#line-count").textContent(), "0 lines");
  assert.equal(await page.locator("#log").textContent(), "No activity yet.");
  await page.fill("#filter", "");
  await page.locator("#auto-scroll").check();
  assert.ok((await page.locator("#log .line").count()) > shown.length);
});

test("clears only the view, and copies the held lines", async () => {
  // Clear and copy in one go, before the next poll can bring the lines back.
  await page.evaluate(() => {
    document.getElementById("clear-view").click();
    document.getElementById("copy-log").click();
  });
  assert.equal(await page.locator("#log").textContent(), "No activity yet.");
  assert.equal(await page.locator("#line-count").textContent(), "0 lines");
  await until("the Copied label", async () => (await page.locator("#copy-log").textContent()) === "Copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "");
  await until("the old label", async () => (await page.locator("#copy-log").textContent()) === "Copy log", 3000);

  // The ring is untouched: the next poll shows the lines again, and a copy takes them all.
  await postLog("marker-after-clear");
  await until("lines after the clear", async () =>
    (await page.locator("#log .line", { hasText: "marker-after-clear" }).count()) === 1);
  await page.fill("#filter", "marker-after-clear");
  await page.click("#copy-log");
  await until("the Copied label", async () => (await page.locator("#copy-log").textContent()) === "Copied");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.ok(copied.split("\n").length > 1, "the copy ignores the filter");
  assert.ok(copied.split("\n").some((l) => l.includes("[browser] marker-after-clear")), copied.slice(-500));
  await page.fill("#filter", "");
});

test("a full ring whose last line changes is rendered again", async () => {
  await page.fill("#filter", "");
  for (let i = 0; i < 320; i++) await postLog(`bulk line ${i}`);
  await until("300 lines", async () => (await page.locator("#line-count").textContent()) === "300 lines", 15000);
  await until("the last bulk line", async () =>
    (await page.locator("#log .line").last().textContent()).includes("bulk line 319") ||
    (await page.locator("#log .line", { hasText: "bulk line 319" }).count()) === 1);
  await postLog("marker-after-full");
  await until("the new last line", async () =>
    (await page.locator("#log .line", { hasText: "marker-after-full" }).count()) === 1);
  assert.equal(await page.locator("#line-count").textContent(), "300 lines");
});

test("toggles detailed logging and follows LAN mode from health", async () => {
  await page.click("#toggle-logging");
  await until("logging on", async () => (await rowValue("logging")) === "on");
  assert.equal(await rowOn("logging"), true);
  assert.equal(await page.locator("#toggle-logging").textContent(), "Disable detailed logging");
  assert.match(helperOutput, /\[req\] POST \/debug-logging/);

  await page.click("#toggle-logging");
  await until("logging off", async () => (await rowValue("logging")) === "off");
  assert.equal(await page.locator("#toggle-logging").textContent(), "Enable detailed logging");

  const r = await request("POST", "/lan-mode", {
    body: JSON.stringify({ enabled: true }),
    headers: { Authorization: `Bearer ${await bridgeToken()}`, "Content-Type": "application/json" },
  });
  assert.equal(r.status, 200, r.body);
  // The page reads health every 5 s.
  await until("LAN mode on", async () => (await rowValue("lan")) === "on", 8000);
  assert.equal(await rowOn("lan"), true);
});

test("without the shell's interface the links open in a new window", async () => {
  assert.equal(await page.evaluate(() => typeof window.sorvalinthShell), "undefined");
  for (const [button, url] of [["#open-web", WEB_ORIGIN], ["#open-help", `${WEB_ORIGIN}/help`]]) {
    const [popup] = await Promise.all([context.waitForEvent("page"), page.click(button)]);
    await popup.waitForLoadState();
    assert.equal(popup.url().replace(/\/$/, ""), url);
    assert.equal(await popup.evaluate(() => window.opener), null);
    await popup.close();
  }
  assert.equal(page.url(), `${PAGE_ORIGIN}/index.html`, "the page itself stays where it is");
});
