// The local page in a real browser (Debian's chromium through playwright-core), served by
// the agent process itself, with app containers labelled by this test on the real engine.
// Screenshots at phone and desktop sizes go to $ZORVANE_TEST_OUTPUT.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const agentBin = process.env.ZORVANE_AGENT_BIN;
const outDir = process.env.ZORVANE_TEST_OUTPUT || path.join(os.tmpdir(), "zorvane-web-output");
const image = "zorvane-test/busybox:latest";
const sfx = `${process.pid}-${Math.floor(Math.random() * 1e6)}`;
const deadline = (ms) => Date.now() + ms;

let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`not ok - ${name}\n${e.stack || e}`);
  }
}

function docker(...args) {
  return execFileSync("docker", args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(condition, ms, what) {
  const end = deadline(ms);
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Pages the tiles open, and a stand-in API (for core_api_url) that says the cloud is online.
function startHelperServer() {
  const seen = [];
  let appsStatus = 200;
  const server = http.createServer((req, res) => {
    const cors = {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Headers": "Authorization, Content-Type, Accept",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors).end();
      return;
    }
    seen.push({ url: req.url, headers: req.headers });
    if (req.url === "/state") {
      res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end('{"state":"online"}');
    } else if (req.url === "/apps") {
      const list = [{ appIcon: "none", appUrl: "http://127.0.0.1:1/x", isVisible: true, name: "Remote API app" }];
      res.writeHead(appsStatus, { ...cors, "Content-Type": "application/json" })
        .end(appsStatus === 200 ? JSON.stringify({ apps: { deviceName: "", list } }) : "no");
    } else {
      res.writeHead(200, { "Content-Type": "text/html" })
        .end(`<!doctype html><title>${req.url}</title><body style="font:24px sans-serif;padding:24px">Page ${req.url}</body>`);
    }
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ server, seen, port: server.address().port, setAppsStatus: (s) => (appsStatus = s) })));
}

async function main() {
  assert.ok(agentBin, "ZORVANE_AGENT_BIN is not set");
  mkdirSync(outDir, { recursive: true });
  docker("image", "inspect", image);

  const helper = await startHelperServer();
  const pageUrl = (p) => `http://127.0.0.1:${helper.port}${p}`;
  const icon = readFileSync(path.join(here, "..", "..", "ui", "cloud-icon.png")).toString("base64");
  const containers = [
    { name: `zvn-web-frame-${sfx}`, labels: { "zvn.app.appUrl": pageUrl(`/frame-${sfx}`), "zvn.app.isVisible": "true", "zvn.app.appName": `Frame App ${sfx}`, "zvn.app.appIcon": icon } },
    { name: `zvn-web-newtab-${sfx}`, labels: { "zvn.app.appUrl": `newtab=1;${pageUrl(`/newtab-${sfx}`)}`, "zvn.app.isVisible": "true", "zvn.app.appName": `New Tab ${sfx}` } },
    { name: `zvn-web-unnamed-${sfx}`, labels: { "zvn.app.appUrl": pageUrl(`/unnamed-${sfx}`), "zvn.app.isVisible": "true" } },
    { name: `zvn-web-blank-${sfx}`, labels: { "zvn.app.appUrl": pageUrl(`/blank-${sfx}`), "zvn.app.isVisible": "true", "zvn.app.appName": "" } },
    { name: `zvn-web-hidden-${sfx}`, labels: { "zvn.app.appUrl": pageUrl(`/hidden-${sfx}`), "zvn.app.isVisible": "false", "zvn.app.appName": `Hidden ${sfx}` } },
  ];
  // Started oldest first; the engine lists the newest first.
  for (const c of containers) {
    const args = ["run", "-d", "--name", c.name];
    for (const [k, v] of Object.entries(c.labels)) args.push("--label", `${k}=${v}`);
    docker(...args, image, "sleep", "600");
  }

  const work = mkdtempSync(path.join(os.tmpdir(), "zvn-web-browser-"));
  const port = await freePort();
  mkdirSync(path.join(work, "config"));
  writeFileSync(path.join(work, "config", "default.yml"),
    `agent_id: browser-agent\nagent_secret: browser-secret\nhttp_port: ${port}\ndevice_name: Workshop Gateway\n`);
  const agent = spawn(agentBin, ["start"], {
    cwd: work,
    env: { ...process.env, ZORVANE_API_URL: "https://127.0.0.1:1", LOG_FILTER_LEVEL: "info" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let agentLog = "";
  agent.stderr.on("data", (d) => (agentLog += d));
  const base = `http://127.0.0.1:${port}`;

  const userDataDir = mkdtempSync(path.join(os.tmpdir(), "zvn-chromium-"));
  const browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1280, height: 800 },
  });

  try {
    await waitFor(async () => {
      try {
        return (await fetch(`${base}/state`)).ok;
      } catch {
        return false;
      }
    }, 30000, `the agent's server on ${base}\n${agentLog}`);

    const page = await browser.newPage();
    const consoleErrors = [];
    page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
    await page.goto(base + "/");
    const ours = () => page.$$eval(".tile", (tiles, s) => tiles
      .map((t) => ({ title: t.querySelector(".tile-title").textContent, key: t.dataset.key,
        img: !!t.querySelector(".icon img"), symbol: !!t.querySelector(".icon svg.default-icon") }))
      .filter((t) => t.key.includes(s)), sfx);
    await waitFor(async () => (await ours()).length === 4, 15000, "four tiles of ours");

    await check("device title and offline badge", async () => {
      assert.equal(await page.textContent(".device-title"), "Workshop Gateway");
      assert.equal(await page.textContent("[data-testid=cloud-badge]"), "Cloud Offline");
    });

    await check("visible apps only, titles, icons, engine order", async () => {
      const tiles = await ours();
      assert.deepEqual(tiles.map((t) => t.title.replace(/^App #\d+$/, "App #n")),
        ["App #n", "Unnamed", `New Tab ${sfx}`, `Frame App ${sfx}`]);
      const byTitle = Object.fromEntries(tiles.map((t) => [t.title.replace(/^App #\d+$/, "App #n"), t]));
      assert.ok(byTitle[`Frame App ${sfx}`].img, "the labelled icon is shown as a picture");
      assert.ok(byTitle.Unnamed.symbol, "no icon: the default symbol");
      const n = Number((await ours())[0].title.slice(5));
      const allTitles = await page.$$eval(".tile .tile-title", (els) => els.map((e) => e.textContent));
      assert.equal(allTitles[n - 1], `App #${n}`, "App #n counts the visible tiles from 1");
      assert.ok(!allTitles.includes(`Hidden ${sfx}`));
    });

    await page.screenshot({ path: path.join(outDir, "desktop.png"), fullPage: true });

    await check("a newtab=1 link opens a new tab", async () => {
      const [tab] = await Promise.all([
        browser.waitForEvent("page"),
        page.click(`.tile[data-key*="New Tab ${sfx}"] .tile-button`),
      ]);
      await tab.waitForLoadState();
      assert.equal(tab.url(), pageUrl(`/newtab-${sfx}`));
      await tab.close();
      assert.ok(!(await page.isVisible(".frame-view")));
    });

    await check("a link opens in the page's frame and Back returns", async () => {
      await page.click(`.tile[data-key*="Frame App ${sfx}"] .tile-button`);
      await page.waitForSelector(".frame-view", { state: "visible" });
      const frame = page.frameLocator(".frame-view iframe");
      assert.equal(await frame.locator("body").textContent(), `Page /frame-${sfx}`);
      assert.equal(await page.textContent(".frame-title"), `Frame App ${sfx}`);
      await page.screenshot({ path: path.join(outDir, "desktop-frame.png") });
      await page.click(".frame-view .back");
      await page.waitForSelector(".frame-view", { state: "hidden" });
      assert.ok(await page.isVisible(".grid"));
      const opened = JSON.parse(await page.evaluate(() => localStorage.getItem("zorvane_opened_ids")));
      assert.ok(opened.some((k) => k.includes(`frame-${sfx}`)));
    });

    await check("the user's order is stored and honoured after a reload", async () => {
      await page.click(".arrange");
      // Move our last tile (Frame App) to the very front.
      for (let i = 0; i < 40; i += 1) {
        const first = await page.$eval(".tile", (t) => t.dataset.key);
        if (first.includes(`Frame App ${sfx}`)) break;
        await page.click(`.tile[data-key*="Frame App ${sfx}"] .move button:first-child`);
      }
      await page.click(".arrange");
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("zorvane_app_order")));
      assert.equal(stored[0], `Frame App ${sfx}::${pageUrl(`/frame-${sfx}`)}`);
      await page.reload();
      await waitFor(async () => (await ours()).length === 4, 15000, "tiles after reload");
      // Wait past one poll so the order shown is the one built from a fresh /apps answer.
      await page.waitForResponse((r) => r.url().endsWith("/apps"), { timeout: 10000 });
      const after = (await ours()).map((t) => t.title.replace(/^App #\d+$/, "App #n"));
      assert.deepEqual(after, [`Frame App ${sfx}`, "App #n", "Unnamed", `New Tab ${sfx}`]);
      const cached = JSON.parse(await page.evaluate(() => localStorage.getItem("zorvane_apps")));
      assert.equal(cached[0].title, `Frame App ${sfx}`);
    });

    await check("no script errors on the page", async () => {
      assert.deepEqual(consoleErrors, []);
    });
    // The next pages share its local storage; it stops polling here.
    await page.close();

    const phone = await browser.newPage();
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(base + "/");
    await waitFor(async () => (await phone.$$(".tile")).length >= 4, 15000, "phone tiles");
    await phone.screenshot({ path: path.join(outDir, "phone.png"), fullPage: true });
    await phone.close();

    await check("core_api_url, the bearer token, the online badge and failed calls", async () => {
      const api = await browser.newPage();
      const errors = [];
      api.on("console", (m) => m.type() === "error" && errors.push(m.text()));
      await api.goto(base + "/index.html");
      await api.evaluate((u) => {
        localStorage.setItem("core_api_url", u);
        localStorage.setItem("auth_token", "tok-123");
      }, `http://127.0.0.1:${helper.port}/`);
      await api.reload();
      await api.waitForFunction(() => document.querySelector("[data-testid=cloud-badge]").textContent === "Cloud Online");
      await api.waitForSelector(".tile .tile-title:text('Remote API app')");
      assert.equal(await api.textContent(".device-title"), "Zorvane");
      const asked = helper.seen.find((r) => r.url === "/apps");
      assert.equal(asked.headers.authorization, "Bearer tok-123");
      assert.equal(asked.headers.accept, "application/json");
      assert.equal(asked.headers["content-type"], "application/json");
      await api.screenshot({ path: path.join(outDir, "desktop-online.png") });
      helper.setAppsStatus(401);
      await waitFor(() => errors.some((e) => e.includes("401")), 10000, "a console error for 401");
      assert.equal(await api.textContent(".tile .tile-title"), "Remote API app", "the screen stays");
      await api.evaluate(() => localStorage.clear());
      await api.close();
    });

  } finally {
    await browser.close();
    agent.kill("SIGKILL");
    helper.server.close();
    try {
      docker("rm", "-f", ...containers.map((c) => c.name));
    } catch {
      // already gone
    }
    rmSync(work, { recursive: true, force: true });
    rmSync(userDataDir, { recursive: true, force: true });
  }
  console.log(`screenshots: ${outDir}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log(e.stack || String(e));
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
