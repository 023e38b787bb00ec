// The status page in real headless Chromium, served from an allowed origin, against a
// running helper core (the headless executable with a temporary HOME).
//
//   node status_page.test.mjs PATH-TO-sorvalinth-helper-headless PATH-TO-dist/index.html
//
// Every request stays on 127.0.0.1: the product's web origin is answered by the test itself
// and Chromium resolves no other name (the shared switches of ../browser-common).
//
// With SORV_TEST_ARTIFACTS set to a directory, the screenshots of the page at each window size
// are written there.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

import { chromiumArgs } from "../browser-common/offline.mjs";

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

let work, home, helper, pageServer, context, page;
let helperOutput = "";
const artifacts = process.env.SORV_TEST_ARTIFACTS;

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

// The helper core, with nothing of this machine's own settings; the same HOME each time, so a
// restarted core keeps its pairing token.
async function startHelper() {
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
}

async function stopHelper() {
  if (helper && helper.exitCode === null) {
    const exited = new Promise((r) => helper.once("exit", r));
    helper.kill("SIGTERM");
    await exited;
  }
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "status-page-"));
  home = path.join(work, "home");
  fs.mkdirSync(home);
  await startHelper();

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
    args: chromiumArgs(),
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
  await stopHelper();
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

  // The resolver rules hold: a name they do not exclude is not found, although Chromium would
  // otherwise answer any *.localhost name with loopback itself.
  const probe = await page.evaluate((port) =>
    fetch(`http://offline-probe.localhost:${port}/healthz`, { mode: "no-cors" }).then(() => "answered", () => "not found"), BRIDGE_PORT);
  assert.equal(probe, "not found");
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
  // What the view shows is read in the same go: a poll may bring the lines back right after.
  const cleared = await page.evaluate(() => {
    document.getElementById("clear-view").click();
    document.getElementById("copy-log").click();
    return [document.getElementById("log").textContent, document.getElementById("line-count").textContent];
  });
  assert.deepEqual(cleared, ["No activity yet.", "0 lines"]);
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

// The layout of the page at one viewport size: whether anything makes the page scroll, and
// where the parts that must stay in the window end.
function layoutAt() {
  return page.evaluate(() => {
    const root = document.documentElement;
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    const overflowing = [...document.querySelectorAll(".row, .row > *, .buttons, .activity, .top")]
      .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > innerWidth + 0.5)
      .map((e) => e.className || e.tagName);
    return {
      width: innerWidth,
      height: innerHeight,
      scrollWidth: root.scrollWidth,
      scrollHeight: root.scrollHeight,
      logHeight: rect("#log").height,
      logBottom: rect("#log").bottom,
      hintBottom: rect(".hint").bottom,
      overflowing,
    };
  });
}

// Contrast ratios as the page shows them, from its computed styles: every element with text of
// its own against the backgrounds painted below it (opacity included), the filter field's
// placeholder against the field, and the field's edge against its fill and the page around it.
function contrastFailures(p) {
  return p.evaluate(() => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return [0, 0, 0, 0];
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const over = (fg, bg, alpha = fg[3]) => [0, 1, 2].map((i) => fg[i] * alpha + bg[i] * (1 - alpha)).concat(1);
    const lum = (c) => {
      const f = (x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((m, n) => n - m); return (x + 0.05) / (y + 0.05); };
    // The colour `fg` inside `el` as painted: backgrounds from the root down, then each opacity
    // group from the innermost out, over the backdrop below it.
    function painted(el, fg) {
      const chain = [];
      for (let e = el; e; e = e.parentElement) chain.unshift(e);
      let bg = [255, 255, 255, 1];
      const backdrops = [];
      for (const e of chain) {
        const style = getComputedStyle(e);
        if (Number(style.opacity) < 1) backdrops.push([Number(style.opacity), bg]);
        bg = over(parse(style.backgroundColor), bg);
      }
      let text = fg ? over(parse(fg), bg) : null;
      for (const [o, below] of backdrops.reverse()) {
        if (text) text = over(text, below, o);
        bg = over(bg, below, o);
      }
      return { text, bg };
    }
    const failures = [];
    const name = (e) => e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${e.className}`;
    for (const e of document.body.querySelectorAll("*")) {
      const own = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
      if (!own || e.getClientRects().length === 0 || ["SCRIPT", "STYLE"].includes(e.tagName)) continue;
      const { text, bg } = painted(e, getComputedStyle(e).color);
      const r = ratio(text, bg);
      if (r < 4.5) failures.push(`${name(e)} "${e.textContent.trim().slice(0, 30)}" ${r.toFixed(2)}:1`);
    }
    const field = document.getElementById("filter");
    const fill = painted(field).bg;
    const placeholder = painted(field, getComputedStyle(field, "::placeholder").color).text;
    if (ratio(placeholder, fill) < 4.5) failures.push(`placeholder ${ratio(placeholder, fill).toFixed(2)}:1`);
    const edge = over(parse(getComputedStyle(field).borderTopColor), fill);
    const around = painted(field.parentElement).bg;
    for (const [what, bg] of [["fill", fill], ["page", around]]) {
      if (ratio(edge, bg) < 3) failures.push(`filter edge against its ${what} ${ratio(edge, bg).toFixed(2)}:1`);
    }
    return failures;
  });
}

test("text and the filter field's edge keep their contrast, also while the field has focus", async () => {
  await until("the running line", async () => (await bridgeLine(page)) === "v0.2.20 · local bridge running");
  await postLog("[req] GET /contrast-check -> 200");
  await until("a log line", async () => (await page.locator("#log .line").count()) > 0);
  assert.deepEqual(await contrastFailures(page), [], "bridge running");
  await page.focus("#filter");
  assert.deepEqual(await contrastFailures(page), [], "the filter field focused");
  await page.fill("#filter", "no line holds this text");
  assert.deepEqual(await contrastFailures(page), [], "no line shown");
  await page.fill("#filter", "");
});

test("the filter field and the log pane have names, and the pane scrolls from the keyboard", async () => {
  assert.equal(await page.getByRole("searchbox", { name: "Filter the log", exact: true }).count(), 1);
  assert.equal(await page.getByRole("log", { name: "Recent activity", exact: true }).count(), 1);
  for (let i = 0; i < 40; i++) await postLog(`keyboard line ${i}`);
  await until("the keyboard lines", async () =>
    (await page.locator("#log .line", { hasText: "keyboard line 39" }).count()) === 1);
  await page.locator("#auto-scroll").uncheck();
  await page.evaluate(() => { document.getElementById("log").scrollTop = 0; });
  // From the filter field, Tab reaches the pane; the keys scroll it.
  await page.focus("#filter");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "log");
  await page.keyboard.press("PageDown");
  await until("the pane scrolled down", async () => (await page.evaluate(() => document.getElementById("log").scrollTop)) > 0, 3000);
  await page.keyboard.press("End");
  await until("the pane at its end", async () => page.evaluate(() => {
    const l = document.getElementById("log");
    return l.scrollTop + l.clientHeight >= l.scrollHeight - 1;
  }), 3000);
  await page.keyboard.press("Home");
  await until("the pane at its top", async () => (await page.evaluate(() => document.getElementById("log").scrollTop)) === 0, 3000);
  await page.locator("#auto-scroll").check();
});

test("a log line without spaces wraps inside the pane", async () => {
  const token = "marker-long-" + "0123456789abcdef".repeat(250);
  await postLog(token);
  const line = page.locator("#log .line", { hasText: "marker-long-" });
  await until("the long line", async () => (await line.count()) === 1);
  for (const [width, height] of [[480, 360], [720, 560]]) {
    await page.setViewportSize({ width, height });
    const box = await page.evaluate(() => {
      const pane = document.getElementById("log");
      const l = [...pane.querySelectorAll(".line")].find((e) => e.textContent.includes("marker-long-"));
      return { right: l.getBoundingClientRect().right, paneRight: pane.getBoundingClientRect().right,
               scroll: pane.scrollWidth, client: pane.clientWidth, page: document.documentElement.scrollWidth };
    });
    assert.ok(box.right <= box.paneRight + 0.5 && box.scroll <= box.client && box.page <= width,
              `${width} x ${height}: ${JSON.stringify(box)}`);
  }
  await page.setViewportSize({ width: 720, height: 560 });
});

// Makes the page believe it is hidden or shown, as a window closed to the tray and shown again
// makes it, and tells it so.
function setHidden(p, hidden) {
  return p.evaluate((h) => {
    window.__hidden = h;
    if (!window.__visibilityOverridden) {
      window.__visibilityOverridden = true;
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (window.__hidden ? "hidden" : "visible") });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => window.__hidden });
    }
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

test("a hidden page polls nothing, and polls at once when shown again", async () => {
  const seen = [];
  const onRequest = (r) => { if (r.url().startsWith(BRIDGE)) seen.push([Date.now(), new URL(r.url()).pathname]); };
  page.on("request", onRequest);
  try {
    await until("a log poll", async () => seen.some(([, p]) => p === "/debug-log"), 3000);
    await setHidden(page, true);
    await sleep(300);
    const hiddenFrom = Date.now();
    await postLog("marker-while-hidden");
    await sleep(6000); // longer than the health poll's 5 s
    assert.deepEqual(seen.filter(([t]) => t >= hiddenFrom), [], "no request while hidden");
    assert.equal(await page.locator("#log .line", { hasText: "marker-while-hidden" }).count(), 0);

    const shownAt = Date.now();
    await setHidden(page, false);
    await until("the log line logged while hidden", async () =>
      (await page.locator("#log .line", { hasText: "marker-while-hidden" }).count()) === 1, 2000);
    const first = (path) => seen.find(([t, p]) => t >= shownAt && p === path);
    assert.ok(first("/debug-log") && first("/debug-log")[0] - shownAt < 500, "the log is polled at once");
    assert.ok(first("/healthz") && first("/healthz")[0] - shownAt < 500, "health is polled at once");
    // And the polls go on: about one log poll a second, not two.
    await sleep(3200);
    const logPolls = seen.filter(([t, p]) => t >= shownAt && p === "/debug-log").length;
    assert.ok(logPolls >= 3 && logPolls <= 5, `${logPolls} log polls in 3.2 s`);
  } finally {
    page.off("request", onRequest);
  }
});

test("fits its window at the minimum, default and a large size", async () => {
  // Lines long enough to wrap, so that the pane is full as a user sees it.
  for (let i = 0; i < 30; i++) await postLog(`layout line ${i} ` + "x".repeat(40));
  await until("the layout lines", async () =>
    (await page.locator("#log .line", { hasText: "layout line 29" }).count()) === 1);
  for (const [width, height] of [[480, 360], [720, 560], [1280, 800], [600, 420], [1000, 700]]) {
    await page.setViewportSize({ width, height });
    const l = await layoutAt();
    const at = `${width} x ${height}: ${JSON.stringify(l)}`;
    if (artifacts) await page.screenshot({ path: path.join(artifacts, `chromium-${width}x${height}.png`) });
    assert.ok(l.scrollHeight <= height, `no vertical page scrollbar at ${at}`);
    assert.ok(l.scrollWidth <= width, `no horizontal page scrollbar at ${at}`);
    assert.ok(l.hintBottom <= height + 0.5, `the hint is inside the window at ${at}`);
    assert.deepEqual(l.overflowing, [], `nothing overflows its row at ${at}`);
    assert.ok(l.logHeight >= 48, `the log pane keeps a few lines at ${at}`);
    if (height >= 800) assert.equal(Math.round(l.logHeight), 320, `the pane keeps 320 px where there is room: ${at}`);
    else assert.ok(l.logHeight <= 320.5, at);
  }
  // A long local address wraps inside its row instead of overflowing it.
  await page.setViewportSize({ width: 480, height: 360 });
  await page.evaluate(() => {
    document.querySelector("#row-emulator .value").textContent = "fd12:3456:789a:1:2:3:4:5678:6010";
  });
  assert.deepEqual((await layoutAt()).overflowing, []);
  await page.setViewportSize({ width: 720, height: 560 });
});

test("the Copied label returns 1200 ms after the last of two quick clicks", async () => {
  const label = () => page.locator("#copy-log").textContent();
  await page.click("#copy-log");
  await until("the Copied label", async () => (await label()) === "Copied");
  await sleep(700);
  const second = Date.now();
  await page.click("#copy-log");
  // The first click's 1200 ms have passed, the second's have not.
  await sleep(800);
  assert.equal(await label(), "Copied", "still Copied 800 ms after the second click");
  await until("the old label", async () => (await label()) === "Copy log", 2000);
  assert.ok(Date.now() - second >= 1150, `back after ${Date.now() - second} ms`);
  await sleep(1500);
  assert.equal(await label(), "Copy log", "the label stays Copy log");
});

const greenDots = (p) => p.locator(".dot.on").count();
const bridgeLine = (p) => p.locator(".sub").textContent();

test("shows a bridge that does not answer as not reachable, and its return without a reload", async () => {
  await until("the running line", async () => (await bridgeLine(page)) === "v0.2.20 · local bridge running");
  assert.ok((await greenDots(page)) >= 2);
  await page.evaluate(() => { window.__sameDocument = true; });

  await stopHelper();
  await until("the not-reachable line", async () =>
    (await bridgeLine(page)) === "v0.2.20 · local bridge not reachable", 8000);
  assert.equal(await greenDots(page), 0, "no green dot while the bridge is away");
  assert.doesNotMatch(await page.locator("body").innerText(), /local bridge running/);

  // A page opened while no core runs never claims a running bridge.
  const fresh = await context.newPage();
  await fresh.goto(`${PAGE_ORIGIN}/index.html`);
  await until("the not-reachable line on a fresh page", async () =>
    (await bridgeLine(fresh)) === "v0.1.0 · local bridge not reachable", 8000);
  assert.equal(await greenDots(fresh), 0);
  assert.deepEqual(await contrastFailures(page), [], "bridge not reachable");
  assert.deepEqual(await contrastFailures(fresh), [], "bridge not reachable on a fresh page");
  await page.bringToFront(); // the fresh page came to the front: take the first one back there
  for (const [width, height] of [[480, 360], [720, 560], [1280, 800]]) {
    await page.setViewportSize({ width, height });
    assert.deepEqual(await contrastFailures(page), [], `bridge not reachable at ${width} x ${height}`);
    if (artifacts) await page.screenshot({ path: path.join(artifacts, `chromium-${width}x${height}-not-reachable.png`) });
  }
  await page.setViewportSize({ width: 720, height: 560 });

  await startHelper();
  for (const p of [page, fresh]) {
    await until("the running line again", async () =>
      (await bridgeLine(p)) === "v0.2.20 · local bridge running", 8000);
    assert.equal(await p.locator("#row-bridge .dot").evaluate((d) => d.classList.contains("on")), true);
    assert.equal(await p.locator("#row-emulator .dot").evaluate((d) => d.classList.contains("on")), true);
  }
  assert.equal(await page.evaluate(() => window.__sameDocument), true, "no reload");
  // The restarted core's log reaches the page again.
  await postLog("marker-after-restart");
  await until("lines from the restarted core", async () =>
    (await page.locator("#log .line", { hasText: "marker-after-restart" }).count()) === 1);
  await fresh.close();
});
