// What the console tests run against: the real service binary, a real
// aria2c, and one scripted loopback peer that plays the Overpass server,
// the extract server (Apache directory listings, extracts and their MD5
// files), the planet server and supervisord. Everything listens on
// 127.0.0.1, and every setting that names a peer points there.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import {
  closeSync, mkdtempSync, mkdirSync, openSync, readdirSync, readFileSync, readlinkSync, renameSync, rmSync,
  statSync, utimesSync, writeFileSync,
} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '..', '..');
export const binary = process.env.MAPKEEPER_BINARY || path.join(sourceDir, 'build', 'mapkeeper');
export const screenshotDir = process.env.MAPKEEPER_SCREENSHOTS || path.join(sourceDir, 'build', 'tests', 'console-screenshots');

const proxyVariables = ['http_proxy', 'https_proxy', 'ftp_proxy', 'all_proxy', 'no_proxy',
  'HTTP_PROXY', 'HTTPS_PROXY', 'FTP_PROXY', 'ALL_PROXY', 'NO_PROXY'];

// ---- Small waiting helpers (no fixed sleeps) ----

// Resolves with fn()'s first truthy result, trying again every 50 ms;
// rejects with "what" once "timeout" milliseconds have passed.
export async function waitFor(what, fn, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// The inodes of the sockets that take connections to 127.0.0.1:"port", as
// the kernel's tables list them: listening on that address or on any, in
// IPv4 or (mapped, or any) in IPv6.
function listeningSockets(port) {
  const hexPort = ':' + port.toString(16).toUpperCase().padStart(4, '0');
  const locals = new Set(['0100007F', '00000000', '0000000000000000FFFF00000100007F', '0'.repeat(32)]
    .map((address) => address + hexPort));
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let lines = [];
    try { lines = readFileSync(table, 'utf8').split('\n').slice(1); } catch { continue; }
    for (const line of lines) {
      // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."; 0A: LISTEN
      const fields = line.trim().split(/\s+/);
      if (fields[3] === '0A' && locals.has(fields[1])) inodes.add(fields[9]);
    }
  }
  return inodes;
}

// Whether process "pid" itself takes connections to 127.0.0.1:"port", not
// merely some process: another one may have taken the port first.
function listensItself(pid, port) {
  const inodes = listeningSockets(port);
  let fds = [];
  try { fds = readdirSync(`/proc/${pid}/fd`); } catch { return false; }
  return fds.some((fd) => {
    try {
      const socket = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      return socket !== null && inodes.has(socket[1]);
    } catch {
      return false;  // closed meanwhile
    }
  });
}

// Children still running when the test process ends, killed then so that
// none outlives a failed or interrupted run.
const running = new Set();
process.on('exit', () => { for (const child of running) child.kill('SIGKILL'); });

// A child process with its standard error in "logPath"; resolves once it
// itself accepts connections on "port", rejects when it exits first.
async function startListening(argv, env, port, logPath) {
  const log = openSync(logPath, 'a');
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', log, log] });
  closeSync(log);  // the child has its own copy
  running.add(child);
  let exited = false;
  child.once('exit', () => { exited = true; running.delete(child); });
  try {
    await waitFor(argv[0] + ' listening on ' + port, async () => {
      if (exited) throw new Error(argv[0] + ' exited:\n' + readFileSync(logPath, 'utf8'));
      return listensItself(child.pid, port);
    });
  } catch (err) {
    await stopChild(child);
    throw err;
  }
  return child;
}

// startListening on a free port, tried again on another port when the
// child exits first (another process may take the port in between).
async function startOnFreePort(argvFor, env, logPath) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    try {
      return { port, child: await startListening(argvFor(port), env(port), port, logPath) };
    } catch (err) {
      if (attempt === 3) throw err;
    }
  }
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = once(child, 'exit');
  child.kill('SIGKILL');
  await gone;
}

function environment(settings) {
  const env = { ...process.env };
  for (const name of proxyVariables) delete env[name];
  return { ...env, ...settings };
}

// ---- The scripted peer ----

const md5 = (body) => createHash('md5').update(body).digest('hex');
const bytes = (size, seed) => Buffer.alloc(size, seed);

// Extracts on the extract server, by path under its base address. "hold"
// answers with the full length but sends only that many bytes and then
// holds the connection, so aria2 keeps the download active at a known
// progress; "md5" is what the MD5 file beside it says (absent: 404).
function extractTable() {
  const table = {};
  const file = (name, body, extra = {}) => { table[name] = { body, md5: md5(body), ...extra }; };
  file('europe/germany-latest.osm.pbf', bytes(3000, 'g'));
  file('europe/germany-240101.osm.pbf', bytes(2000, 'h'));
  file('europe/bosnia-herzegovina-latest.osm.pbf', bytes(1048576, 'b'), { hold: 262144 });
  file('europe/us-northeast-latest.osm.pbf', bytes(1500, 'u'), { md5: '0'.repeat(32) });
  file('europe-latest.osm.pbf', bytes(1048576, 'e'), { hold: 524288 });
  file('antarctica-latest.osm.pbf', bytes(1200, 'a'), { md5: undefined });
  file('custom/andorra.osm.pbf', bytes(1100, 'c'));
  file('custom/large.osm.pbf', bytes(8000, 'l'));
  file('files/complete.bin', bytes(4096, 'x'));
  for (const n of [1, 2, 3]) file(`files/held-${n}.bin`, bytes(1048576, 'y'), { hold: 262144 });
  return table;
}

// An Apache autoindex page holding only the header rows, as for a
// directory without extracts.
function emptyListing(apachePage) {
  return apachePage.split('\n').filter((line) => !line.startsWith('<tr><td')).join('\n');
}

async function startPeer(options) {
  const apachePage = readFileSync(path.join(sourceDir, 'tests/testdata/listing/apache-autoindex.html'));
  const listings = { europe: apachePage, africa: emptyListing(apachePage.toString()) };
  const extracts = extractTable();
  const held = new Set();

  const server = http.createServer((req, res) => {
    // As a proxy it is sent absolute URIs; it serves them itself.
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = decodeURIComponent(url.pathname);
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    };

    if (route === '/overpass/api/interpreter') {
      return send(200, 'application/json', JSON.stringify({
        version: 0.6, generator: 'Overpass API (loopback)',
        osm3s: { timestamp_osm_base: options.dataTimestamp, copyright: 'OpenStreetMap contributors' },
        elements: [{ type: 'node', id: 1, lat: 0, lon: 0 }],
      }));
    }
    if (route === '/RPC2' && req.method === 'POST') {
      // Every call succeeds: stopping and starting the dispatcher alike.
      req.resume();
      req.on('end', () => {
        send(200, 'text/xml', "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n"
          + '<value><boolean>1</boolean></value>\n</param>\n</params>\n</methodResponse>\n');
      });
      return undefined;
    }
    if (route === '/planet/pbf/planet-latest.osm.pbf.torrent') {
      return send(200, 'application/x-bittorrent', 'd8:announce0:e');
    }
    const listing = route.match(/^\/extracts\/([a-z-]+)\/$/);
    if (listing) {
      return listings[listing[1]] ? send(200, 'text/html;charset=UTF-8', listings[listing[1]]) : send(404, 'text/plain', 'Not Found');
    }
    const name = route.replace(/^\/extracts\//, '');
    const wantsMD5 = name.endsWith('.md5');
    const extract = extracts[wantsMD5 ? name.slice(0, -4) : name];
    if (!route.startsWith('/extracts/') || !extract) return send(404, 'text/plain', 'Not Found');
    if (wantsMD5) {
      return extract.md5 ? send(200, 'text/plain', `${extract.md5}  ${path.basename(name, '.md5')}\n`) : send(404, 'text/plain', 'Not Found');
    }
    if (extract.hold === undefined) return send(200, 'application/octet-stream', extract.body);
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': extract.body.length });
    res.write(extract.body.subarray(0, extract.hold));
    held.add(res);
    res.on('close', () => held.delete(res));
    return undefined;
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    extractBase: base + '/extracts/',
    async stop() {
      for (const res of held) res.destroy();
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}

// ---- The stack ----

// Starts the service with its peers. Options:
//   aria2: start a real aria2c (default true); maxConcurrent: its number
//   of parallel downloads (default 5)
//   overpass: point OVERPASS_API_URL at the peer (default true)
//   dataTimestamp: what the Overpass peer reports as its data timestamp
//   dbFiles: files to put into the database directory, name -> text
//   login: { user, password } to have the service ask for (default none);
//   apiCall and openConsole then send them
//   dbDiskBytes: put the database directory on a tmpfs of this size
//   (needs root; stack.mounted tells whether it is)
export async function startStack(options = {}) {
  const opts = { aria2: true, maxConcurrent: 5, overpass: true, dataTimestamp: '2024-06-12T21:21:02Z', dbFiles: {}, ...options };
  const dir = mkdtempSync(path.join(os.tmpdir(), 'mapkeeper-console-'));
  const db = path.join(dir, 'db');
  const downloads = path.join(dir, 'downloads');
  mkdirSync(db);
  mkdirSync(downloads);
  const stack = { dir, db, downloads, children: [], login: opts.login, mounted: false };
  if (opts.dbDiskBytes) stack.mounted = mountSmallDisk(db, opts.dbDiskBytes);
  for (const [name, text] of Object.entries(opts.dbFiles)) writeFileSync(path.join(db, name), text);

  try {
    stack.peer = await startPeer(opts);
    let aria2URL = 'ws://127.0.0.1:1/jsonrpc';
    const secret = 's3cret';
    if (opts.aria2) {
      const aria2 = await startOnFreePort((port) => ['aria2c', '--no-conf=true', '--enable-rpc=true',
        '--rpc-listen-all=false', `--rpc-listen-port=${port}`, `--rpc-secret=${secret}`, `--dir=${downloads}`,
        '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false', '--enable-peer-exchange=false',
        '--follow-torrent=false', '--follow-metalink=false', '--file-allocation=none', '--auto-save-interval=0',
        `--max-concurrent-downloads=${opts.maxConcurrent}`, '--quiet=true'], () => environment({}), path.join(dir, 'aria2.log'));
      stack.children.push(aria2.child);
      aria2URL = `ws://127.0.0.1:${aria2.port}/jsonrpc`;
    }
    stack.logPath = path.join(dir, 'service.log');
    const service = await startOnFreePort(() => [binary], (port) => environment({
      LISTEN_ADDR: `127.0.0.1:${port}`,
      ARIA2_RPC_URL: aria2URL,
      ARIA2_RPC_SECRET: secret,
      OVERPASS_API_URL: opts.overpass ? stack.peer.base + '/overpass' : 'http://127.0.0.1:1',
      OVERPASS_DB_PATH: db,
      OVERPASS_DOWNLOADS_PATH: downloads,
      SUPERVISORD_URL: stack.peer.base + '/RPC2',
      EXTRACT_SERVER_URL: stack.peer.extractBase,
      PLANET_SERVER_URL: stack.peer.base + '/planet',
      ...(opts.login ? { AUTH_USER: opts.login.user, AUTH_PASSWORD: opts.login.password } : {}),
    }), stack.logPath);
    stack.children.push(service.child);
    stack.url = `http://127.0.0.1:${service.port}/`;
    // The download list answers 200 once the service's aria2 connection is up.
    if (opts.aria2) await waitFor('the service to reach aria2', async () => (await apiGet(stack, 'downloads')).status === 200);
  } catch (err) {
    await stopStack(stack);
    throw err;
  }
  return stack;
}

export async function stopStack(stack) {
  for (const child of stack.children.reverse()) await stopChild(child);
  if (stack.peer) await stack.peer.stop();
  if (stack.mounted) execFileSync('umount', ['--lazy', stack.db]);
  rmSync(stack.dir, { recursive: true, force: true });
}

// A tmpfs of "bytes" on "dir"; false where it cannot be mounted.
function mountSmallDisk(dir, bytes) {
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes},mode=0755`, 'tmpfs', dir], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// ---- The API, as the tests see it ----

export async function apiCall(stack, method, route, body) {
  const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
  if (stack.login) {
    const pair = Buffer.from(`${stack.login.user}:${stack.login.password}`).toString('base64');
    headers.Authorization = 'Basic ' + pair;
  }
  const reply = await fetch(stack.url + 'v1/api/' + route, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  let parsed = null;
  try { parsed = JSON.parse(text); } catch { /* plain-text reply */ }
  return { status: reply.status, body: parsed, text };
}

export const apiGet = (stack, route) => apiCall(stack, 'GET', route);

// Reads the region list until "predicate" holds for it; reading is what
// moves the regions' download states along.
export async function waitForRegions(stack, what, predicate) {
  return waitFor(what, async () => {
    const list = (await apiGet(stack, 'regions')).body?.active || [];
    return predicate(list) ? list : null;
  });
}

// ---- The region loader's state file ----

// What a database is built from, as the loader's state file records it:
// the region and the extract "file" under the downloads directory.
export function extractIdentity(stack, region, file) {
  const local = path.join(stack.downloads, file);
  const { size, mtimeMs } = statSync(local);
  return { region, url: 'file://' + encodeURI(local), size, mtime: Math.floor(mtimeMs / 1000) };
}

// Writes loader-state.json into the database directory as the loader does:
// version 1, every key in its order (unknown identities null), indented,
// a final line feed, and replaced atomically so the service never reads
// half a file. "state" gives the keys that differ from a waiting loader.
// "writtenAt" (Unix seconds) dates the file back, as a loader that has
// stopped writing it leaves it.
export function writeLoaderState(stack, state, { writtenAt } = {}) {
  const full = {
    version: 1, phase: 'waiting', since: 0, asked: null, served: null, bytes_read: 0, bytes_total: 0,
    data_timestamp: '', error: '', rejected: null, rejected_conf_stamp: 0, areas_timestamp: '', replication: null, ...state,
  };
  const target = path.join(stack.db, 'loader-state.json');
  writeFileSync(target + '.tmp', JSON.stringify(full, null, 2) + '\n');
  renameSync(target + '.tmp', target);
  if (writtenAt !== undefined) utimesSync(target, writtenAt, writtenAt);
}

export function removeLoaderState(stack) {
  rmSync(path.join(stack.db, 'loader-state.json'), { force: true });
}

// ---- The browser ----

export function launchBrowser() {
  // playwright gives every launch a fresh profile directory of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
}

// A fresh page (own storage) on the console, with every request it makes
// and every dialog it opens recorded. Dialogs are answered from
// "page.dialogAnswers" (true accepts), accepted when it is empty. The
// browser answers a login prompt with the stack's login.
export async function openConsole(browser, stack, { lang, width = 1280, height = 900, clock = false } = {}) {
  const httpCredentials = stack.login && { username: stack.login.user, password: stack.login.password };
  const context = await browser.newContext({ viewport: { width, height }, httpCredentials });
  if (lang) await context.addInitScript((value) => localStorage.setItem('lang', value), lang);
  const page = await context.newPage();
  page.requests = [];
  page.dialogs = [];
  page.dialogAnswers = [];
  page.on('request', (request) => page.requests.push(request));
  page.on('dialog', async (dialog) => {
    page.dialogs.push({ type: dialog.type(), message: dialog.message() });
    const accept = page.dialogAnswers.length ? page.dialogAnswers.shift() : true;
    await (accept ? dialog.accept() : dialog.dismiss());
  });
  if (clock) await page.clock.install();
  await page.goto(stack.url);
  return page;
}

// The API requests the page has sent so far, as "METHOD path" with the
// path after "/v1/api/", optionally only those matching "filter".
export function apiRequests(page, filter = () => true) {
  return page.requests
    .filter((r) => new URL(r.url()).pathname.startsWith('/v1/api/'))
    .map((r) => ({ method: r.method(), path: new URL(r.url()).pathname.slice('/v1/api/'.length), request: r }))
    .filter(filter);
}
