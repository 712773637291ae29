// What the browser tests share: finding Chromium (CHROMIUM, /usr/bin/chromium, then PATH; exit
// 77, "skipped", without one), the server binary on a data directory of its own, and running
// tests in order in one page, each standing on the state the one before left, with the closing
// "N passed, N failed" line.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

// Runs SQL on the data directory's fleet.db beside the running server, waiting up to 5 s for
// the server's lock.
export function fleetSQL(dataDir, sql) {
  execFileSync("sqlite3", [path.join(dataDir, "fleet.db")], { input: `PRAGMA busy_timeout = 5000;\n${sql}` });
}

// The browser to drive; ends the process with 77 when there is none.
export function findBrowser() {
  const candidates = [process.env.CHROMIUM, "/usr/bin/chromium"];
  for (const dir of (process.env.PATH || "").split(":")) {
    if (dir) candidates.push(path.join(dir, "chromium"));
  }
  const found = candidates.find((p) => p && fs.existsSync(p));
  if (!found) {
    console.log("skipped: no chromium found");
    process.exit(77);
  }
  return found;
}

async function freePort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, "127.0.0.1", resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// Starts QF_SERVER_BIN (the asan build by default) on a fresh data directory and a free port on
// 127.0.0.1, the configuration's extra lines after the listen address and data directory.
// prepare(dataDir, serverBin), when given, runs before the server starts (a seeded fleet).
// Returns base (the server's address), dataDir (its data directory), log (its lines so far),
// waitForLog(re) (the first line that matches, waiting up to 30 seconds) and stop() (SIGTERM,
// then the directory removed).
export async function startServer(extraConfig = "", { prepare } = {}) {
  const serverBin = process.env.QF_SERVER_BIN || path.join(repo, "build/asan/cmd/server/quillfern-server");
  assert.ok(fs.existsSync(serverBin), `no server binary at ${serverBin} (set QF_SERVER_BIN)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qf-browser-"));
  const port = await freePort();
  const config = path.join(dir, "server.conf");
  fs.writeFileSync(config, `listen=127.0.0.1:${port}\ndata_dir=${path.join(dir, "data")}\n${extraConfig}`, {
    mode: 0o600,
  });
  if (prepare) prepare(path.join(dir, "data"), serverBin);

  const log = [];
  const waiters = [];
  const server = spawn(serverBin, ["-config", config], { stdio: ["ignore", "pipe", "pipe"] });
  for (const stream of [server.stdout, server.stderr]) {
    let rest = "";
    stream.on("data", (chunk) => {
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf("\n")) >= 0) {
        log.push(rest.slice(0, nl));
        rest = rest.slice(nl + 1);
      }
      for (const w of [...waiters]) w();
    });
  }
  let exited = false;
  server.on("exit", () => {
    exited = true;
    for (const w of [...waiters]) w();
  });

  function waitForLog(re) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => done(new Error(`no log line matching ${re}:\n${log.join("\n")}`)), 30000);
      const check = () => {
        const line = log.find((l) => re.test(l));
        if (line) return done(null, line);
        if (exited) done(new Error(`the server ended:\n${log.join("\n")}`));
      };
      function done(err, line) {
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(check), 1);
        err ? reject(err) : resolve(line);
      }
      waiters.push(check);
      check();
    });
  }

  async function stop() {
    if (!exited) {
      server.kill("SIGTERM");
      await new Promise((resolve) => (exited ? resolve() : server.on("exit", resolve)));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }

  return { base: `http://127.0.0.1:${port}`, dataDir: path.join(dir, "data"), log, waitForLog, stop };
}

// An agent snapshot at ms: one core at cpu percent, reporting every interval seconds, with one
// volume, one interface and one process; fields replaces whole top-level parts.
export function agentSnapshot(ms, { cpu = 10, interval = 60, ...fields } = {}) {
  return {
    hostname: "ignored",
    timestamp: new Date(ms).toISOString(),
    meta: { os: "Debian GNU/Linux 12", kernel: "6.1.0", ip_address: "10.0.0.5", agent_version: "1.4.0", interval_sec: interval },
    cpu: { usage_pct: cpu, cores_pct: [cpu] },
    memory: {
      total_bytes: 8589934592,
      used_bytes: 3221225472,
      free_bytes: 1073741824,
      buffers_bytes: 0,
      cached_bytes: 0,
      available_bytes: 5368709120,
      swap_total_bytes: 0,
      swap_used_bytes: 0,
    },
    disks: [{ mount: "/", device: "sda1", fstype: "ext4", total_bytes: 100e9, used_bytes: 42e9, free_bytes: 58e9, usage_pct: 42 }],
    network: [{ interface: "eth0", rx_bytes_per_sec: 1000, tx_bytes_per_sec: 500 }],
    load: { one: 0.42, five: 0.4, fifteen: 0.3 },
    uptime_sec: 3 * 86400,
    processes: [{ pid: 1, name: "init", state: "S", cpu_pct: 0.1, mem_bytes: 1048576 }],
    ...fields,
  };
}

// Completes first-run setup in page with the token of the server's log: the administrator
// "owner" ("The Owner"), signed in on the overview afterwards.
export async function setUpOwner(page, base, waitForLog) {
  const tokenLine = await waitForLog(/\/setup\?token=/);
  await waitForLog(/quillfern-server: listening on/);
  const token = tokenLine.match(/\/setup\?token=([A-Za-z0-9_-]{32})/)[1];
  await page.goto(`${base}/setup?token=${token}`);
  await page.fill('input[name="username"]', "owner");
  await page.fill('input[name="display_name"]', "The Owner");
  await page.fill('input[name="password"]', "a long browser passphrase");
  await Promise.all([page.waitForURL(`${base}/`), page.click('button[type="submit"]')]);
}

// runInOrder of tests ({name, fn(page, pageErrors, faults)}) that each also fail on a page error
// and on anything left in faults (a test may take out what it provoked); the server's log is
// printed after a failure.
export async function runClean(tests, { after, log }) {
  await runInOrder(
    tests.map((t) => ({
      name: t.name,
      fn: async (page, errors, faults) => {
        await t.fn(page, errors, faults);
        assert.deepEqual(errors.splice(0), [], "page errors");
        assert.deepEqual(faults.splice(0), [], "the console and the network of the pages");
      },
    })),
    { after, onFailure: () => console.log(`server log:\n${log.join("\n")}`) },
  );
}

// Runs tests ({name, fn(page, pageErrors, faults)}) in order in one 1280x800 page and stops at
// the first failure; pageErrors collects the page's uncaught errors (an aborted view transition
// is the browser's own business). faults collects, as one line each, those errors and all else
// a person would find in the console: console errors, requests that failed, and subresources
// answered with a status of 400 or more (a page itself may be a deliberate 4xx). after() runs
// last, whatever happened. Exits 0 when all passed.
export async function runInOrder(tests, { after = async () => {}, onFailure = () => {} } = {}) {
  let passed = 0;
  let failed = 0;
  let browser;
  try {
    browser = await chromium.launch({ executablePath: findBrowser() });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const pageErrors = [];
    const faults = [];
    page.on("pageerror", (e) => {
      if (/Transition was aborted/.test(String(e))) return;
      pageErrors.push(String(e));
      faults.push(`page error: ${e}`);
    });
    page.on("console", (m) => {
      if (m.type() === "error") faults.push(`console error: ${m.text()} (${m.location().url})`);
    });
    // Leaving a page cancels what it still loads (its icon, the palette's host list): a request
    // aborted after a later navigation began is no fault. The icon is fetched by the browser
    // itself, at times after that navigation's request is seen, so its abort never is; a
    // missing icon still shows as a status of 400 or more.
    let navigations = 0;
    const issuedAt = new WeakMap();
    page.on("request", (r) => {
      if (r.isNavigationRequest() && r.frame() === page.mainFrame()) navigations++;
      issuedAt.set(r, navigations);
    });
    page.on("requestfailed", (r) => {
      const error = r.failure()?.errorText;
      if (error === "net::ERR_ABORTED") {
        if (navigations > issuedAt.get(r) || /favicon/.test(new URL(r.url()).pathname)) return;
      }
      faults.push(`request failed: ${r.url()} ${error}`);
    });
    page.on("response", (r) => {
      if (r.status() >= 400 && !r.request().isNavigationRequest()) {
        faults.push(`status ${r.status()}: ${r.request().method()} ${r.url()}`);
      }
    });
    for (const t of tests) {
      try {
        await t.fn(page, pageErrors, faults);
        passed++;
        console.log(`ok    ${t.name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL  ${t.name}\n${e.stack || e}`);
        break; // the later tests stand on this one
      }
    }
  } finally {
    if (browser) await browser.close();
    await after();
  }
  if (failed) onFailure();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
