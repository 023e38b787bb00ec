// A page from an allowed origin pairs with the running helper core through GET /pair and reads
// GET /localip with the token, in headless Chromium: the browser's own CORS preflight (the
// authorization header makes the read non-simple) and its checks of the answers decide.
//
// The page is served by a small server on an ephemeral port; Chromium's host mapping sends
// "localhost:5173" (an allowed origin) and "localhost:5999" (not allowed) there, so the page
// keeps its allowed origin without a fixed port. Every connection stays on 127.0.0.1: every
// other name is answered "not found" (the shared switches of ../browser-common).
//
//   node pairing.test.mjs <path of browser_pairing_core>
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { chromiumArgs } from '../browser-common/offline.mjs';

const CHROMIUM = '/usr/bin/chromium';
const coreBinary = process.argv[2];
assert.ok(coreBinary, 'usage: node pairing.test.mjs <browser_pairing_core>');

let core;
let coreInfo;
let pageServer;
let context;
let userDataDir;

function startCore() {
  return new Promise((resolve, reject) => {
    core = spawn(coreBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('helper core did not start')), 30000);
    core.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n').find((l) => l.startsWith('READY '));
      if (line) {
        clearTimeout(timer);
        resolve(JSON.parse(line.slice(6)));
      }
    });
    core.on('exit', (code) => reject(new Error(`helper core exited with ${code}`)));
  });
}

function startPageServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.setHeader('content-type', 'text/html; charset=utf-8');
      res.end('<!doctype html><title>pairing</title><p>pairing test page</p>');
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

before(async () => {
  coreInfo = await startCore();
  pageServer = await startPageServer();
  const pagePort = pageServer.address().port;
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorv-pairing-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: chromiumArgs({
      hostMaps: [`localhost:5173 127.0.0.1:${pagePort}`, `localhost:5999 127.0.0.1:${pagePort}`],
    }),
  });
});

after(async () => {
  if (context) await context.close();
  if (pageServer) pageServer.close();
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
  if (core) core.stdin.end();
});

// Opens the page at origin and records, through the DevTools protocol, every request the
// browser sends with the headers it got back (preflights included).
async function openPage(origin) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const requests = new Map();
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => {
    requests.set(e.requestId, { method: e.request.method, url: e.request.url, type: e.type });
  });
  cdp.on('Network.responseReceived', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.responseHeaders = lowerKeys(e.response.headers);
  });
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.extraHeaders = lowerKeys(e.headers);
  });
  await page.goto(`${origin}/`);
  assert.equal(await page.evaluate(() => location.origin), origin);
  return { page, requests };
}

function lowerKeys(headers) {
  return Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
}

test('a page from an allowed origin pairs and reads the local address with the token', async () => {
  const bridge = `http://127.0.0.1:${coreInfo.bridge}`;
  const { page, requests } = await openPage('http://localhost:5173');
  const result = await page.evaluate(async (bridge) => {
    const pair = await fetch(`${bridge}/pair`);
    const { token } = await pair.json();
    const local = await fetch(`${bridge}/localip`, { headers: { authorization: `Bearer ${token}` } });
    return { pairStatus: pair.status, token, localStatus: local.status, local: await local.json() };
  }, bridge);

  assert.equal(result.pairStatus, 200);
  assert.equal(result.token, coreInfo.token);
  assert.equal(result.localStatus, 200);
  assert.deepEqual(result.local, { ip: '127.0.0.37', lovensePort: 6010 });

  // The authorization header made the browser ask first; the bridge's answers carried the
  // allow-origin and private-network headers.
  const all = [...requests.values()];
  const preflight = all.find((r) => r.method === 'OPTIONS' && r.url === `${bridge}/localip`);
  assert.ok(preflight, `no preflight among ${JSON.stringify(all.map((r) => [r.method, r.url]))}`);
  const read = all.find((r) => r.method === 'GET' && r.url === `${bridge}/localip`);
  assert.ok(read?.responseHeaders, 'no answer recorded for GET /localip');
  assert.equal(read.responseHeaders['access-control-allow-origin'], 'http://localhost:5173');
  assert.equal(read.responseHeaders['access-control-allow-private-network'], 'true');
  const preflightHeaders = preflight.extraHeaders ?? preflight.responseHeaders;
  assert.ok(preflightHeaders, 'no answer recorded for the preflight');
  assert.equal(preflightHeaders['access-control-allow-origin'], 'http://localhost:5173');
  assert.equal(preflightHeaders['access-control-allow-headers'], 'authorization,content-type');
  assert.equal(preflightHeaders['access-control-allow-private-network'], 'true');
  await page.close();
});

test('a page from another origin gets no token and cannot read with a guessed one', async () => {
  const bridge = `http://127.0.0.1:${coreInfo.bridge}`;
  const { page } = await openPage('http://localhost:5999');
  const result = await page.evaluate(async (bridge) => {
    const outcome = async (p) => {
      try {
        const r = await p;
        return `status ${r.status}`;
      } catch (e) {
        return 'blocked';
      }
    };
    return {
      pair: await outcome(fetch(`${bridge}/pair`)),
      local: await outcome(fetch(`${bridge}/localip`, { headers: { authorization: 'Bearer guess' } })),
    };
  }, bridge);
  // Without the allow-origin header the browser hides both answers from the page.
  assert.deepEqual(result, { pair: 'blocked', local: 'blocked' });
  await page.close();
});
