// SPDX-License-Identifier: GPL-3.0-or-later
// The page of `tessaly serve` in Debian's chromium (headless, driven by
// puppeteer-core): the list renders, audio plays and seeks with byte ranges,
// a transmission recorded during the test appears without a reload, the
// strip jumps to a time, and a phone-wide window shows one column.
//   node page_test.js        (TESSALY_BUILD_DIR: the build; SCREENSHOT_DIR:
//                             where to keep screenshots, else nowhere)
// Exits 77 (skipped) when chromium or puppeteer-core is not installed.
"use strict";

const { spawn, execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const SKIP = 77;
const BUILD = path.resolve(process.env.TESSALY_BUILD_DIR || path.join(__dirname, "..", "..", "build"));
// A safety net only: every wait below waits for an event.
const PATIENCE_MS = 300000;

function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

if (!fs.existsSync(CHROMIUM)) skip(`no chromium at ${CHROMIUM} (scripts/install-deps installs Debian's)`);
let puppeteer;
try {
  puppeteer = require("puppeteer-core");
} catch (e) {
  skip("puppeteer-core is not installed (make browser-deps)");
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tessaly-browser-"));
const served = path.join(work, "served");
fs.mkdirSync(served);
for (const d of ["home", "cache", "config"]) fs.mkdirSync(path.join(work, d));
const env = { ...process.env, TZ: "UTC", HOME: path.join(work, "home"), XDG_CACHE_HOME: path.join(work, "cache"),
              XDG_CONFIG_HOME: path.join(work, "config"), TMPDIR: work };
const children = [];

function run(program, args) {
  execFileSync(program, args, { env, cwd: work, stdio: ["ignore", "ignore", "inherit"] });
}

function feed(name, seconds, bursts) {
  const out = path.join(work, name);
  run(path.join(BUILD, "make_feed"), [out, "--seconds", seconds, "--bursts", bursts, "--noise", -40]);
  return out;
}

function today() {
  return new Date().toISOString().slice(0, 10);
}

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(BUILD, "tessaly"), ["serve", served, "--listen", "127.0.0.1:0"], { env });
    children.push(child);
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.split("\n")[0]);
    });
    child.on("exit", (code) => reject(new Error(`tessaly serve ended with ${code}`)));
  });
}

async function main() {
  // Two recordings of today: early in the morning and in the afternoon.
  const morning = feed("morning.wav", 12, "1:1.5,4:2,8:1.5");
  run(path.join(BUILD, "tessaly"), ["record", path.join(served, "morning.WAV"), "--input", `file:${morning}`,
                                    "--start", `${today()}T01:00:00Z`, "--quiet"]);
  const afternoon = feed("afternoon.wav", 12, "2:2,6:3");
  run(path.join(BUILD, "tessaly"), ["record", path.join(served, "afternoon.WAV"), "--input", `file:${afternoon}`,
                                    "--start", `${today()}T13:30:00Z`, "--quiet"]);
  const url = await startServer();

  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: path.join(work, "profile"),
    env,
    args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required", "--mute-audio", "--no-first-run",
           "--disable-gpu"],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(PATIENCE_MS);
    await page.setViewport({ width: 1100, height: 720 });
    const audioStatuses = [];
    page.on("response", (r) => { if (r.url().includes("/audio/")) audioStatuses.push(r.status()); });
    await page.goto(url);
    await page.waitForFunction(() => document.querySelectorAll("#list tbody tr").length === 5);
    await page.waitForFunction(() => document.getElementById("live").classList.contains("on"));
    check((await page.$$eval("#list tbody tr td:first-child", (c) => c.map((x) => x.textContent)))[0].startsWith("13:30"),
          "the newest transmission is on top");

    // Play: the audio element reaches `playing`; a seek is answered in parts.
    await page.evaluate(() => {
      window.played = false;
      document.getElementById("player").addEventListener("playing", () => { window.played = true; });
    });
    await page.click("#list tbody tr:nth-child(2) button.play");
    await page.waitForFunction(() => window.played);
    check(await page.$eval("#list tbody tr:nth-child(2)", (r) => r.classList.contains("current")),
          "the playing transmission is highlighted");
    const before = audioStatuses.length;
    await page.evaluate(() => { const a = document.getElementById("player"); a.currentTime = a.duration / 2; });
    await page.waitForFunction(() => document.getElementById("player").currentTime > 0 &&
                               !document.getElementById("player").seeking);
    check(audioStatuses.includes(206), `the audio is fetched with byte ranges (got ${audioStatuses})`);
    check(audioStatuses.length >= before, "seeking keeps the audio");
    await page.keyboard.press("j");
    await page.waitForFunction(() => document.querySelector("#list tbody tr:nth-child(3)").classList.contains("current"));

    // Strip: a click at 01:00 chooses the morning's first transmission.
    const box = await (await page.$("#strip")).boundingBox();
    await page.mouse.click(box.x + box.width * (60 / 1440), box.y + box.height / 2);
    const chosen = await page.$eval("#list tbody tr.current td:first-child", (c) => c.textContent);
    check(chosen.startsWith("01:00"), `the strip jumps to 01:00 (chose ${chosen})`);

    // Live: a recording made now shows its transmission without a reload.
    await page.evaluate(() => {
      window.sameDocument = true;
      document.getElementById("player").pause();
    });
    await page.click("#follow");  // "play new ones as they come"
    const live = feed("live.wav", 8, "0.5:1");
    // Dated after the afternoon's, so that it is the newest at any hour the test runs.
    const recorder = spawn(path.join(BUILD, "tessaly"), ["record", path.join(served, "live.WAV"), "--input",
                                                        `file:${live}`, "--realtime", "--start",
                                                        `${today()}T20:00:00Z`, "--quiet"], { env });
    children.push(recorder);
    await page.waitForFunction(() => document.querySelector("#recordings .badge") !== null);
    check(await page.$eval("#recordings .badge", (b) => b.parentElement.textContent.startsWith("live.WAV")),
          "the recording being written has its badge");
    await page.waitForFunction(() => document.querySelectorAll("#list tbody tr").length === 6);
    await page.waitForFunction(() => document.getElementById("player").src.endsWith("/live.WAV"));
    check(await page.$eval("#list tbody tr:first-child", (r) => r.classList.contains("current")),
          "a new one is played as it comes");
    check(await page.evaluate(() => window.sameDocument === true), "no reload");
    check(await page.$eval("#list tbody tr.fresh td.rec-name", (c) => c.textContent) === "live.WAV",
          "the new transmission is marked");
    await new Promise((resolve) => (recorder.exitCode !== null ? resolve() : recorder.on("exit", resolve)));

    const shots = process.env.SCREENSHOT_DIR;
    if (shots) await page.screenshot({ path: path.join(shots, "serve.png") });

    // A phone: one column.
    await page.setViewport({ width: 390, height: 800 });
    check(await page.$eval("#list thead", (t) => getComputedStyle(t).display === "none"), "no table head on a phone");
    check(await page.$eval("#list tbody tr", (r) => getComputedStyle(r).display === "block"), "one column on a phone");
    if (shots) await page.screenshot({ path: path.join(shots, "serve-phone.png") });
  } finally {
    await browser.close();
  }
}

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
  if (!ok) failures++;
}

main()
  .catch((e) => {
    console.log(`FAILED: ${e.stack || e}`);
    failures++;
  })
  .finally(() => {
    for (const c of children) if (c.exitCode === null) c.kill("SIGTERM");
    fs.rmSync(work, { recursive: true, force: true });
    console.log(failures === 0 ? "page test passed" : `page test: ${failures} failed`);
    process.exit(failures === 0 ? 0 : 1);
  });
