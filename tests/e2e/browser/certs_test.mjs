// Browser test of the certificate pages in headless Chromium: three endpoints with stored
// certificate states (written into fleet.db beside the running server) sit in their bands;
// a click on one opens its drawer over the list, the backdrop closes it again, and screenshots
// of the list and of the drawer are saved for review. Each test also fails on a console error,
// a page error or a failed request. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/certs_test.mjs
// QF_SCREENSHOT_DIR says where the screenshots go (build/screenshots by default); CHROMIUM names
// another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findBrowser, fleetSQL, runClean, setUpOwner, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, dataDir, log, waitForLog, stop: stopServer } = await startServer();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;

const day = 86400000;
const now = Date.now();

// One endpoint host with the TLS check on (its domain check off, so nothing reaches outside)
// and, when state is given, its stored certificate state.
function endpointSQL(id, name, state) {
  const q = (s) => `'${String(s).replaceAll("'", "''")}'`;
  let sql =
    `INSERT INTO host (id, hostname, api_key, api_key_hash, kind, created_at) VALUES ` +
    `(${id}, ${q(name)}, 'browser-${id}', 'browser-${id}', 'endpoint', ${now});\n` +
    `INSERT INTO endpoint (host_id, url, check_http, check_tls, interval_seconds, ` +
    `cert_interval_seconds, created_at) VALUES (${id}, ${q(`${name}:443`)}, 0, 1, 3600, 86400, ${now});\n`;
  if (state) {
    const cols = Object.keys(state);
    const vals = cols.map((c) => (typeof state[c] === "string" ? q(state[c]) : state[c]));
    sql += `INSERT INTO cert_state (host_id, ${cols.join(", ")}) VALUES (${id}, ${vals.join(", ")});\n`;
  }
  return sql;
}

test("the list sorts the endpoints into their bands", async () => {
  await setUpOwner(page, base, waitForLog);
  const sql =
    "PRAGMA busy_timeout = 5000;\n" +
    endpointSQL(9001, "shop.example", {
      subject: "CN=shop.example",
      issuer: "CN=Example CA",
      serial: "0ABC",
      not_before: now - 30 * day,
      not_after: now + 60 * day,
      sans_json: '["shop.example","www.shop.example"]',
      sig_algorithm: "ECDSA-SHA256",
      key_bits: 256,
      tls_version: "TLS 1.3",
      chain_valid: 1,
      hostname_matches: 1,
      chain_json:
        '[{"subject":"CN=Example CA","issuer":"CN=Example Root","serial":"01","not_before":"2024-01-01T00:00:00Z","not_after":"2034-01-01T00:00:00Z","sig_algorithm":"SHA256-RSA","key_bits":2048,"is_ca":true,"self_signed":false}]',
      chain_tier: "ok",
      tier: "ok",
      days_left: 60,
      threshold: 19.8,
      reason: "2 months left",
      last_checked: now - 120000,
    }) +
    endpointSQL(9002, "old.example", {
      tier: "critical",
      reason: "unreachable: dial tcp 192.0.2.1:443: connect: connection refused",
      last_error: "dial tcp 192.0.2.1:443: connect: connection refused",
      last_checked: now - 60000,
    }) +
    endpointSQL(9003, "new.example");
  fleetSQL(dataDir, sql);

  await page.goto(`${base}/certificates`);
  assert.equal(await page.title(), "Quillfern — Certificates");
  assert.match(await page.textContent(".page-sub"), /1 need attention\./);
  const bands = await page.$$eval(".cert-band-head", (hs) => hs.map((h) => h.textContent.trim().replace(/\s+/g, " ")));
  assert.deepEqual(bands, ["Needs attention 1", "Healthy 1", "Not evaluated 1"]);
  assert.match(await page.textContent(".cert-band-crit"), /connection refused/);
  assert.match(await page.textContent(".cert-band-unknown"), /waiting for the first evaluation/);
  assert.equal(await page.getAttribute(".nav-item.active", "href"), "/certificates");
});

test("a click opens the drawer over the list and the backdrop closes it", async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  const list = path.join(shotDir, "certificates.png");
  await page.screenshot({ path: list, fullPage: true });
  console.log(`      screenshot: ${list}`);

  await Promise.all([page.waitForURL(`${base}/certificates/9001`), page.click("text=shop.example")]);
  assert.equal(await page.title(), "Quillfern — shop.example");
  const drawer = page.locator(".cert-drawer");
  assert.equal(await drawer.isVisible(), true);
  assert.equal((await drawer.locator(".cert-countdown-fig").textContent()).trim(), "60 days");
  assert.match(await drawer.textContent(), /Chain of trust — trusted/);
  assert.match(await drawer.textContent(), /www\.shop\.example/);
  assert.match(await drawer.textContent(), /issued by CN=Example Root · 2048 bits · SHA256-RSA/);
  // The list stays behind the drawer.
  assert.equal(await page.locator(".cert-band").count(), 3);
  await page.waitForTimeout(600);  // the drawer's entrance
  const shot = path.join(shotDir, "certificate-drawer.png");
  await page.screenshot({ path: shot });
  console.log(`      screenshot: ${shot}`);

  await Promise.all([page.waitForURL(`${base}/certificates`), page.click(".drawer-close")]);
  assert.equal(await page.locator(".cert-drawer").count(), 0);
});

// ---- Run ----

await runClean(
  tests.map((t) => ({
    name: t.name,
    fn: async (p) => {
      page = p;
      await t.fn();
    },
  })),
  { after: stopServer, log },
);
