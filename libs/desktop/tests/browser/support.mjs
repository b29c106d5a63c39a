// What every browser test of the page shares: the page harness (the program
// behind the page, see page_harness.cpp), headless chromium through
// playwright-core, the bridge the window would inject, and waiting for the
// page without timing assertions.
//
// Environment (set by CTest): CVN_PAGE_HARNESS, CVN_BROWSER_MODULES (the
// node_modules folder with playwright-core), CVN_CHROMIUM, and optionally
// CVN_BROWSER_ARTIFACTS for screenshots of failed tests.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, afterEach, before, beforeEach } from "node:test";

const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through CTest (label browser)`);
  return value;
};

const require = createRequire(path.join(need("CVN_BROWSER_MODULES"), "/"));
const { chromium } = require("playwright-core");

// Headless, offline and without anything the browser would fetch on its own.
// playwright-core gives every launch a fresh profile folder.
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Every wait for the page gives up after this long; a loaded two-core
// machine stays far below it.
const WAIT_LIMIT_MS = 30000;

// The bridge the window injects, over the harness's routes: invoke posts the
// call and resolves with the answer or rejects with the failure text. The
// events and the calls' answers arrive as server-sent events, so that a call
// the harness holds keeps no connection of the browser's six to it. Calls
// wait until the event stream is open, as the window holds events until its
// page has loaded. `closeMode` "missing" leaves the window operation out;
// "fails" makes it reject.
function installBridge(closeMode) {
  "use strict";
  const has = (o, key) => Object.prototype.hasOwnProperty.call(o, key);
  const listeners = new Map();
  const waiting = new Map();
  let lastId = 0;
  const settle = (id, answer) => {
    const w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    if (has(answer, "error")) w.reject(answer.error);
    else w.resolve(answer.ok);
  };
  const source = new EventSource("/__bridge/events");
  const opened = new Promise((resolve) => source.addEventListener("open", resolve, { once: true }));
  source.addEventListener("message", (m) => {
    const line = JSON.parse(m.data);
    if (has(line, "answer")) {
      settle(line.answer, line.envelope);
      return;
    }
    const { event, payload } = line;
    for (const entry of Array.from(listeners.get(event) || [])) {
      try { entry({ event, payload }); } catch (e) { console.error(e); }
    }
  });
  const post = (route, body) => opened.then(() => fetch(route, { method: "POST", body: JSON.stringify(body) }))
    .then((r) => r.json())
    .then((answer) => {
      if (has(answer, "error")) throw answer.error;
      return answer.ok;
    });
  // A call the harness takes is answered on the event stream; one it does
  // not take, in the reply.
  const send = (body) => opened.then(() => new Promise((resolve, reject) => {
    const id = ++lastId;
    waiting.set(id, { resolve, reject });
    fetch("/__bridge/invoke", { method: "POST", body: JSON.stringify({ ...body, id }) })
      .then((r) => r.json())
      .then((reply) => { if (has(reply, "error")) settle(id, reply); })
      .catch((e) => { if (waiting.delete(id)) reject(e); });
  }));
  // Calls the page made and answers it was handed, by command. The page's
  // handlers of an answer run in the same turn as the count goes up, so a
  // test that reads the counts from a later turn knows which answers the
  // page has handled.
  const counts = new Map();
  const count = (name, key) => {
    const c = counts.get(name) || { invoked: 0, answered: 0 };
    c[key] += 1;
    counts.set(name, c);
  };
  const invoke = (command, args) => {
    const name = String(command);
    count(name, "invoked");
    const sent = args instanceof ArrayBuffer || ArrayBuffer.isView(args)
      ? send({ command: name, bytes: true })
      : send({ command: name, args: JSON.stringify(args === undefined ? {} : args) });
    return sent.finally(() => count(name, "answered"));
  };
  Object.defineProperty(window, "__bridgeCounts", {
    value: (name) => (name === undefined ? Object.fromEntries(counts) : counts.get(name) || { invoked: 0, answered: 0 }),
  });
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => handler(e);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { listeners.get(name).delete(entry); });
  };
  const close = closeMode === "fails"
    ? () => Promise.reject("the window is gone")
    : () => post("/__bridge/close", {});
  Object.defineProperty(window, "corvandel", {
    value: Object.freeze(closeMode === "missing" ? { invoke, listen } : { invoke, listen, close }),
    writable: false, configurable: false, enumerable: false,
  });
  document.addEventListener("securitypolicyviolation", (e) => {
    console.error(`security policy violation: ${e.violatedDirective} blocked ${e.blockedURI}`);
  });
}

// The program behind one page: started per test, ended with it; `args` are
// the harness's options (page_harness.cpp).
export class Harness {
  static async start(args = []) {
    const child = spawn(need("CVN_PAGE_HARNESS"), args, { stdio: ["pipe", "pipe", "inherit"] });
    const lines = createInterface({ input: child.stdout });
    const it = lines[Symbol.asyncIterator]();
    const first = await it.next();
    if (first.done || !first.value.startsWith("listening ")) throw new Error("the page harness did not start");
    const second = await it.next();
    const h = new Harness();
    h.child = child;
    h.base = first.value.slice("listening ".length);
    h.standIns = second.done ? [] : second.value.replace(/^stand-ins:\s*/, "").split(/\s+/).filter(Boolean);
    h.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ?? code)));
    return h;
  }

  async post(route, body) {
    const r = await fetch(this.base + route, { method: "POST", body: JSON.stringify(body) });
    assert.equal(r.status, 200, `${route}: ${await r.text()}`);
  }

  // The next calls of `command` answer these, in order (see stand_in_bodies.hpp);
  // with repeatLast the last one answers every later call too.
  script(command, calls, repeatLast = false) {
    return this.post("/__test/script", { command, calls, repeat_last: repeatLast });
  }
  // Every call of `command` answers `ok` from now on.
  always(command, ok) { return this.script(command, [{ ok }], true); }
  release(command) { return this.post("/__test/release", { command }); }
  emit(event, payload) { return this.post("/__test/emit", { event, payload }); }
  hubAnswers(route, status, body) { return this.post("/__test/hub", { path: route, status, body }); }

  async calls(command) {
    const all = await (await fetch(this.base + "/__test/calls")).json();
    return command ? all.filter((c) => c.command === command) : all;
  }
  async held(command) {
    return (await (await fetch(`${this.base}/__test/held?command=${encodeURIComponent(command)}`)).json()).held;
  }

  // Ends the harness; it must end cleanly (a sanitizer build reports its
  // findings through the exit status).
  async stop() {
    this.child.stdin.end();
    assert.equal(await this.exited, 0, "the page harness's exit status");
  }
}

// Waits for `probe` to give a truthy value and returns it; fails with `what`
// and the last value seen.
export async function until(probe, what) {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}; last saw ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Waits until the element's text is `want` and fails with a diff otherwise.
export async function expectText(page, selector, want) {
  const read = () => page.locator(selector).textContent();
  try {
    await until(async () => (await read()) === want, `${selector} to read ${JSON.stringify(want)}`);
  } catch {
    assert.equal(await read(), want, selector);
  }
}

export async function expectHidden(page, selector, hidden) {
  const read = () => page.locator(selector).evaluate((e) => e.hidden);
  try {
    await until(async () => (await read()) === hidden, `${selector} hidden=${hidden}`);
  } catch {
    assert.equal(await read(), hidden, `${selector} hidden`);
  }
}

// Waits until the page has handled the answers of every call of `command`
// it made but `held`, which wait in the harness for a release.
export async function handled(page, harness, command, held = 0) {
  await until(async () => {
    const { invoked, answered } = await page.evaluate((c) => window.__bridgeCounts(c), command);
    return invoked - answered === held && (await harness.held(command)) === held;
  }, `the page to have handled every call of ${command} but ${held} held`);
}

// Waits until `command` has been called `count` times in all.
export async function calledTimes(harness, command, count) {
  return until(async () => {
    const calls = await harness.calls(command);
    return calls.length >= count ? calls : null;
  }, `${count} calls of ${command}`);
}

// One browser per test file; per test a fresh harness and page whose timers
// run on the test's clock (paused: `tick(ms)` moves it), and a check that
// the page logged no error, threw nothing and broke no security policy.
// `harnessArgs` start the harness with options.
export function usePage({ width = 1152, height = 648, before: prepare, closeMode = "ok", harnessArgs = [] } = {}) {
  const ctx = {};
  let browser;
  before(async () => {
    browser = await chromium.launch({ executablePath: need("CVN_CHROMIUM"), args: CHROMIUM_ARGS });
  });
  after(async () => {
    await browser?.close();
  });
  beforeEach(async () => {
    ctx.harness = await Harness.start(harnessArgs);
    ctx.context = await browser.newContext({ viewport: { width, height } });
    // The clock is installed and paused before any page of the context
    // exists, so the pause point never depends on how long this set-up took:
    // installed into a live page, the clock would run in real time until
    // paused, and a slow machine could pass the pause point first.
    const start = new Date("2026-01-05T09:00:00Z").getTime();
    await ctx.context.clock.install({ time: start });
    await ctx.context.clock.pauseAt(start + 1000);
    ctx.page = await ctx.context.newPage();
    ctx.problems = [];
    ctx.page.on("pageerror", (e) => ctx.problems.push(`page error: ${e.message}`));
    ctx.page.on("console", (m) => {
      if (m.type() === "error") ctx.problems.push(`console error: ${m.text()}`);
    });
    await ctx.page.addInitScript(installBridge, closeMode);
    ctx.tick = (ms) => ctx.page.clock.runFor(ms);
    if (prepare) await prepare(ctx);
    await ctx.page.goto(ctx.harness.base + "/index.html");
    // The first answers of the page's polls redraw it (the version tag
    // widens and moves the menus after it; the model picker fills and moves
    // the buttons beside it), and a click aimed before that can land beside
    // its target once pressed: a test begins once every call the page made
    // at its start is answered, or held by the test's set-up.
    await until(async () => {
      const all = await ctx.page.evaluate(() => window.__bridgeCounts());
      if (!all.get_status) return false;
      for (const [command, { invoked, answered }] of Object.entries(all)) {
        if (invoked - answered !== (await ctx.harness.held(command))) return false;
      }
      return true;
    }, "the page's first calls answered or held");
  });
  afterEach(async (t) => {
    try {
      if (t.passed === false && process.env.CVN_BROWSER_ARTIFACTS) {
        mkdirSync(process.env.CVN_BROWSER_ARTIFACTS, { recursive: true });
        const name = t.name.replace(/[^A-Za-z0-9]+/g, "-").slice(0, 80);
        await ctx.page.screenshot({ path: path.join(process.env.CVN_BROWSER_ARTIFACTS, `page-${name}.png`) }).catch(() => {});
      }
      assert.deepEqual(ctx.problems, [], "the page reported problems");
    } finally {
      await ctx.context.close();
      await ctx.harness.stop();
    }
  });
  return ctx;
}

// Keeps the model and census polls unanswered, so that nothing but the
// status poll clears the error banner; wait for "live" before acting.
export async function holdModelAndCensusPolls({ harness }) {
  for (const command of ["list_models", "analyze_hardware", "census"]) {
    await harness.script(command, [{ hold: true, through: true }], true);
  }
}

// The status a hosting node reports, with `changes` merged in (one level deep
// for node).
export function status(changes = {}) {
  const base = {
    version: "0.2.42",
    tracker: "https://hub.example",
    engine_available: true,
    engine_path: "/opt/corvandel/engine/llama-server",
    gpu_engine_available: false,
    license_accepted: true,
    pairing_allowed: true,
    content_carriage_allowed: true,
    execution_preset: "fast",
    family_verified_chat: { cohort: 3, disclosure: "" },
    profile_id: null,
    cloud: { configured: false, provider: null },
    updater: { line: "update: up to date" },
    node: {
      running: false, hosting: false, engine_backend: "", engine_stopped: null, gateway_addr: null, installation_id: "inst-1",
      enrollment: null, standing: null, listener_addr: null, relay_config: null, relay_circuit_addr: null,
    },
    family: null,
    assistant: { enabled: true, hosted: false, gap: "not_hosting", acknowledged: false, identity: null },
  };
  const { node, ...rest } = changes;
  return { ...base, ...rest, node: { ...base.node, ...(node || {}) } };
}
