// The page's actions against the dispatcher: consent, hosting, chat, the
// setup assistant, the model list and picker, downloads and the model hub.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { calledTimes, expectHidden, expectText, handled, holdModelAndCensusPolls, status, usePage, until } from "./support.mjs";

const TINY = "cvn1:7a11e0c4d1b2c3a4f5e6d7c8b9a0f1e2d3c4b5a6978877665544332211009988";

const isActive = (page, sel, cls) => page.locator(sel).evaluate((e, c) => e.classList.contains(c), cls);

// Accepts the privacy disclosure and joins the swarm with the tiny model
// through the picker, as a user does on first start.
async function joinWithTinyModel({ page, harness }) {
  await expectHidden(page, "#privacy-gate", false);
  await page.click("#accept-btn");
  await expectHidden(page, "#privacy-gate", true);
  await until(async () => (await page.locator(`#model-select option[value="${TINY}"]`).count()) === 1, "the tiny model in the picker");
  await page.selectOption("#model-select", TINY);
  await expectText(page, "#hosting-word", "ON");
  const calls = await harness.calls("select_model");
  assert.deepEqual(calls.at(-1).args, { profileId: TINY });
}

describe("consent and hosting", () => {
  const t = usePage();

  test("accepting the disclosure hides the banner; hosting starts, pulses while busy and stops", async () => {
    const { page, harness } = t;
    await joinWithTinyModel(t);
    await expectText(page, "#dl-label", "swarm running · 127.0.0.1:11435");
    assert.equal(await page.getAttribute("#hosting-switch", "aria-checked"), "true");

    // Off, then on again through the switch, held open to watch it run.
    await page.click("#hosting-switch");
    await expectText(page, "#hosting-word", "OFF");
    await expectText(page, "#dl-label", "");
    await harness.script("set_hosting", [{ hold: true, through: true }]);
    await page.click("#hosting-switch");
    await until(async () => (await harness.held("set_hosting")) === 1, "the held start");
    assert.equal(await page.textContent("#hosting-word"), "STARTING…");
    assert.deepEqual([await isActive(page, "#hosting-word", "pulsing"), await isActive(page, "#hosting-switch", "glow"),
      await isActive(page, "#dl-bar", "sweep")], [true, true, true]);
    // While it runs, neither the switch nor a model selection starts anything.
    await page.click("#hosting-switch");
    await page.click("#browse-models");
    await page.locator(`.card.local[data-profile-id="${TINY}"]`).click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Escape");
    await harness.release("set_hosting");
    await expectText(page, "#hosting-word", "ON");
    assert.deepEqual([await isActive(page, "#hosting-word", "pulsing"), await isActive(page, "#hosting-switch", "glow"),
      await isActive(page, "#dl-bar", "sweep")], [false, false, false]);
    assert.deepEqual((await harness.calls("set_hosting")).map((c) => c.args.on), [false, true]);
    assert.equal((await harness.calls("select_model")).length, 1);
  });

  test("the switch's word tells its change until a poll begun after the change shows the outcome", async () => {
    const { page, harness, tick } = t;
    await joinWithTinyModel(t);
    await page.click("#hosting-switch");
    await expectText(page, "#hosting-word", "OFF");

    // Turning on: a timer's poll begins before the change, with hosting off,
    // and answers only after the change has answered and its own poll begun.
    await harness.script("get_status", [{ hold: true, ok: status() }, { hold: true, through: true }]);
    await tick(2000);
    await handled(page, harness, "get_status", 1);
    await harness.script("set_hosting", [{ hold: true, through: true }]);
    await page.click("#hosting-switch");
    await until(async () => (await harness.held("set_hosting")) === 1, "the held start");
    await harness.release("set_hosting");
    await handled(page, harness, "get_status", 2);
    await harness.release("get_status");
    await handled(page, harness, "get_status", 1);
    assert.equal(await page.textContent("#hosting-word"), "STARTING…");
    await harness.release("get_status");
    await expectText(page, "#hosting-word", "ON");

    // Turning off: a poll answers while the stop runs, with hosting still on.
    await harness.script("set_hosting", [{ hold: true, through: true }]);
    await page.click("#hosting-switch");
    await until(async () => (await harness.held("set_hosting")) === 1, "the held stop");
    await tick(2000);
    await handled(page, harness, "get_status");
    assert.equal(await page.textContent("#hosting-word"), "STOPPING…");
    assert.equal(await page.getAttribute("#hosting-switch", "aria-checked"), "true");
    await harness.release("set_hosting");
    await expectText(page, "#hosting-word", "OFF");
  });

  test("a refused hosting change shows its text and leaves the switch usable", async () => {
    const { page, harness } = t;
    await expectText(page, "#conn-note", "live");
    // Not accepted yet: the program refuses.
    await harness.script("get_status", [{ hold: true, through: true }]);
    await page.click("#hosting-switch");
    await expectText(page, "#error-banner", "accept the privacy disclosure first");
    await harness.release("get_status");
    await expectText(page, "#hosting-word", "OFF");
    await page.click("#hosting-switch");
    await calledTimes(harness, "set_hosting", 2);
  });

  test("a refused setting springs back and its text stays until a later poll; an allowed one sticks", async () => {
    const { page, harness, tick } = t;
    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Swarm pairing & conversation carriage…" }).click();
    await page.click("#carriage-switch");
    await until(async () => (await page.getAttribute("#carriage-switch", "aria-checked")) === "false", "carriage off");
    await joinWithTinyModel(t);
    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Swarm pairing & conversation carriage…" }).click();
    const polls = (await harness.calls("get_status")).length;
    await page.click("#pairing-switch");
    await expectText(page, "#error-banner", "stop hosting before changing swarm pairing");
    // The poll that follows the refusal redraws the switch and keeps the text.
    await calledTimes(harness, "get_status", polls + 1);
    await expectText(page, "#conn-note", "live");
    assert.equal(await page.getAttribute("#pairing-switch", "aria-checked"), "true");
    assert.equal(await page.textContent("#error-banner"), "stop hosting before changing swarm pairing");
    assert.deepEqual((await harness.calls("set_pairing_allowed")).map((c) => c.args), [{ allowed: false }]);
    await tick(2000);
    await expectHidden(page, "#error-banner", true);
  });
});

describe("chat", () => {
  const t = usePage();

  test("streams into the live bubble, then shows the labelled reply once; Clear waits for the turn", async () => {
    const { page, harness } = t;
    await joinWithTinyModel(t);
    const reply = { mode: "local single", content: "Hello", completion_tokens: 2, tokens_per_second: 12.54, elapsed_ms: 80,
      family_engage: { engaged: true }, cross_check: { engaged: true, by: "gemma", verdict: "agrees" } };
    await harness.script("send_chat", [{
      events: [{ event: "chat-delta", payload: { delta: "Hel" } }, { event: "chat-delta", payload: { delta: "lo" } }],
      hold: true, ok: reply,
    }]);
    await page.fill("#chat-input", "  hi there  ");
    await page.press("#chat-input", "Enter");
    const live = page.locator('#transcript .msg.assistant[aria-label="generating…"]');
    await until(async () => (await live.count()) === 1 && (await live.textContent()) === "Hello", "the streamed pieces");
    assert.equal(await page.inputValue("#chat-input"), "");
    assert.equal(await page.isDisabled("#send-btn"), true);
    await page.click("#file-menu-btn");
    await page.click("#clear-chat");
    assert.equal((await harness.calls("clear_chat")).length, 0);

    await harness.release("send_chat");
    await until(async () => (await page.locator("#transcript .msg").count()) === 2 &&
      (await page.locator("#transcript .msg.assistant .meta").count()) === 1, "the reply");
    const boxes = await page.locator("#transcript .msg").evaluateAll((ms) =>
      ms.map((m) => [m.className, m.querySelector(".text").textContent, m.querySelector(".meta")?.textContent ?? null]));
    assert.deepEqual(boxes, [
      ["msg user", "hi there", null],
      ["msg assistant", "Hello",
        "local single · 2 tok · 12.5 tok/s (measured) · 80 ms · preset fast · family: verified by cohort 1 (slower by design) · cross-checked by gemma (agrees)"],
    ]);
    assert.deepEqual((await harness.calls("send_chat"))[0].args, { message: "hi there", temperature: 0 });
    assert.equal(await page.isDisabled("#send-btn"), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "chat-input");

    // A second turn with a temperature, answered by the program's own route.
    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Chat temperature…" }).click();
    await page.locator("#chat-temp").fill("0.35");
    await expectText(page, "#chat-temp-val", "0.35");
    await page.keyboard.press("Escape");
    await page.fill("#chat-input", "again");
    await page.click("#send-btn");
    await until(async () => (await page.locator("#transcript .msg.assistant .meta").count()) === 2, "the second reply");
    const second = await page.locator("#transcript .msg").nth(3).locator(".meta").textContent();
    assert.match(second, / · temp 0\.35 · preset fast$/);
    assert.equal((await harness.calls("send_chat"))[1].args.temperature, 0.35);
    assert.equal(await page.locator("#transcript .msg").count(), 4);

    await page.click("#file-menu-btn");
    await page.click("#clear-chat");
    await until(async () => (await page.locator("#transcript .msg").count()) === 0, "an empty transcript");
  });

  test("failures, engine errors and empty replies; a blank message is not sent", async () => {
    const { page, harness } = t;
    await joinWithTinyModel(t);
    await page.fill("#chat-input", "   ");
    await page.press("#chat-input", "Enter");
    assert.equal(await page.inputValue("#chat-input"), "   ");
    const base = { mode: "local single", completion_tokens: 0, tokens_per_second: 0, elapsed_ms: 5 };
    const cases = [
      [{ ok: { ...base, content: "", error: { code: "engine_crashed", message: "" }, spec_engage: { engaged: false } } },
        "⚠ local engine failed (engine_crashed) — see Diagnostics/logs/node.jsonl. Restart hosting or try another model.",
        "local single · 0 tok · 0.0 tok/s (measured) · 5 ms · preset fast · spec: not engaged (?)"],
      // A prompt the model cannot take: restarting hosting would not help.
      [{ ok: { ...base, content: "", error: { code: "payload_too_large", message: "prompt is too long for the model's context" } } },
        "⚠ local engine failed (payload_too_large) — prompt is too long for the model's context. Shorten the message, or start afresh with File → Clear conversation.",
        "local single · 0 tok · 0.0 tok/s (measured) · 5 ms · preset fast"],
      [{ ok: { ...base, content: "", family_engage: { engaged: false, reason: "no_roster" }, cross_check: { engaged: false } } },
        "(no reply — the model ended its turn before the first token; rephrase the message and send again)",
        "local single · 0 tok · 0.0 tok/s (measured) · 5 ms · preset fast · family: not engaged (no_roster) · cross-check: not engaged (unavailable)"],
      [{ error: "send_chat: gateway unreachable" }, "error: send_chat: gateway unreachable", null],
    ];
    for (const [answer, text, meta] of cases) {
      await harness.script("send_chat", [answer]);
      await page.fill("#chat-input", "question");
      await page.press("#chat-input", "Enter");
      const last = page.locator("#transcript .msg.assistant").last();
      await until(async () => (await last.locator(".text").textContent()) === text, text);
      assert.equal(await last.locator(".meta").count() ? await last.locator(".meta").textContent() : null, meta);
    }
    assert.equal(await page.locator("#transcript .msg").count(), 8);
  });
});

describe("setup assistant", () => {
  const t = usePage();

  test("built-in help entries show once; outcomes render by kind; reset empties the transcript", async () => {
    const { page, harness } = t;
    await page.click("#help-menu-btn");
    await page.getByRole("menuitem", { name: "Setup assistant…" }).click();
    await page.fill("#assistant-input", "what does ram_only mean?");
    await page.press("#assistant-input", "Enter");
    await until(async () => (await page.locator("#assistant-transcript .msg").count()) >= 3, "the built-in help");
    const boxes = () => page.locator("#assistant-transcript .msg").evaluateAll((ms) =>
      ms.map((m) => [m.querySelector(".text").textContent, m.querySelector(".meta")?.textContent ?? null]));
    assert.deepEqual(await boxes(), [
      ["what does ram_only mean?", null],
      ["Built-in help — the model-backed assistant is off/unavailable (not_hosting).", "built-in help"],
      ["ram_only — The model runs on the CPU from system memory only. Expect slower replies than with a GPU fit; a smaller quantization is faster.", "built-in help entry"],
    ]);
    await expectHidden(page, "#assistant-chip", true);
    // The event and the answer carried the same outcome: still three boxes
    // once both have arrived.
    await calledTimes(harness, "assistant_turn", 1);
    await expectText(page, "#conn-note", "live");
    assert.equal(await page.locator("#assistant-transcript .msg").count(), 3);

    const long = "x".repeat(5000);
    const outcomes = [
      [{ kind: "reply", reply: long, turn: 2, conversation_id: "conv-123456789", hints: ["open Settings", "pick Q4"], hints_discarded: 1, chip: "" },
        "x".repeat(4000) + "…[truncated]",
        "hosted model · turn 2 · conversation conv-123 · 1 malformed hint(s) discarded · hints: open Settings | pick Q4"],
      [{ kind: "gap", gap: "timeout" }, "Built-in help — the model-backed assistant is off/unavailable (timeout).",
        "model-backed turn failed (timeout) — the next message retries"],
      [{ kind: "static", line: "Built-in help.", entries: [] }, "No built-in entry matched. Built-in help covers the status labels this app shows (family off-reasons, governor verdicts, the engage ladder, probe verdicts, fit tiers, and the assistant's own gap labels) — name a label, or ask the swarm chat box for model conversation.", "built-in help"],
    ];
    for (const [outcome, text, meta] of outcomes) {
      await harness.script("assistant_turn", [{ events: [{ event: "assistant-turn", payload: outcome }], ok: outcome }]);
      await page.fill("#assistant-input", "next");
      await page.press("#assistant-input", "Enter");
      const last = page.locator("#assistant-transcript .msg.assistant").last();
      await until(async () => (await last.locator(".text").textContent()) === text, meta);
      assert.equal(await last.locator(".meta").textContent(), meta);
      if (outcome.kind === "reply") {
        await expectHidden(page, "#assistant-chip", false);
        assert.equal(await page.textContent("#assistant-chip"), "Hosted-model assistant — your machine's model answers; this app's rules decide.");
      }
    }
    await expectHidden(page, "#assistant-chip", true);
    await harness.script("assistant_turn", [{ error: "invalid args `message` for command `assistant_turn`: missing" }]);
    await page.fill("#assistant-input", "again");
    await page.press("#assistant-input", "Enter");
    await until(async () => (await page.locator("#assistant-transcript .msg.assistant .meta").last().textContent()) === "local", "the failure");

    await page.click("#assistant-reset");
    await until(async () => (await page.locator("#assistant-transcript .msg").count()) === 0, "the reset");
  });

  test("the switch and the identity notice follow the status", async () => {
    const { page, harness, tick } = t;
    await harness.always("get_status", status({ node: { hosting: true, running: true, engine_backend: "cpu" },
      family: { state: "off", reason: "hosting_starting" },
      assistant: { enabled: true, hosted: true, gap: "", acknowledged: false, identity: "I answer with your hosted model." } }));
    await tick(2000);
    await expectHidden(page, "#assistant-disclosure", false);
    await expectText(page, "#assistant-disclosure-text", "I answer with your hosted model.");
    await expectText(page, "#assistant-mode", "model-backed — answers with the model this machine hosts");
    await expectText(page, "#assistant-facts", "local facts — family: off (hosting_starting) · hosting: on · engine: cpu");
    await page.click("#help-menu-btn");
    await page.getByRole("menuitem", { name: "Setup assistant…" }).click();
    await harness.always("get_status", status({ assistant: { enabled: false, hosted: false, gap: "disabled", acknowledged: false, identity: "x" } }));
    await page.click("#assistant-ack");
    await calledTimes(harness, "assistant_acknowledge", 1);
    await expectHidden(page, "#assistant-disclosure", true);
    await expectText(page, "#assistant-mode", "Built-in help — the model-backed assistant is off/unavailable (disabled).");
    await expectText(page, "#assistant-facts", "local facts — family: unknown · hosting: off · engine: n/a");
    assert.equal(await page.getAttribute("#assistant-switch", "aria-checked"), "false");
    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Assistant…" }).click();
    await page.click("#assistant-switch");
    const calls = await calledTimes(harness, "set_assistant_enabled", 1);
    assert.deepEqual(calls[0].args, { enabled: true });
  });
});

const ROW = { quantization: "Q4_K_M", is_cloud: false, selected: false, downloaded: null, recommended: false, hw: null,
  census_chip: "census n/a", peers: null };
const MODELS = [
  { ...ROW, profile_id: "cvn1:" + "1".repeat(64), display_name: "Alpha 7B", recommended: true, fit: "gpu_full",
    hw: { download_mb: 4100, ram_mb_est: 6144 }, downloaded: { bytes: 4100000000 } },
  { ...ROW, profile_id: "cvn1:" + "2".repeat(64), display_name: "Beta 3B", fit: "none", peers: 1, census_chip: "1 peer" },
  { ...ROW, profile_id: "cvn1:" + "3".repeat(64), display_name: "Gamma 1B" },
  { ...ROW, profile_id: "cvn1:" + "4".repeat(64), display_name: "DeepSeek V3", is_cloud: true, provider: "deepseek", model: "deepseek-chat" },
];

describe("models", () => {
  const t = usePage({
    before: async ({ harness }) => {
      await harness.always("list_models", MODELS);
      await harness.always("analyze_hardware", { ram_mb: 32768, cpu_cores: 8, gpu: { name: "Radeon 780M", vram_mb: 4096 } });
      await harness.always("get_status", status({ cloud: { configured: true, provider: "openrouter" } }));
    },
  });

  test("cards, picker and the show-all button follow the model poll", async () => {
    const { page, harness, tick } = t;
    await page.click("#browse-models");
    await expectText(page, "#hw-line", "recommended for your PC — Radeon 780M · 4 GB VRAM · 32 GB RAM");
    // One row has live peers: it, the downloaded row and the selected row show.
    await until(async () => (await page.locator("#model-cards .card").count()) === 2, "two cards");
    assert.deepEqual(await page.locator("#model-cards .card .name").allTextContents(), ["Alpha 7B", "Beta 3B"]);
    assert.deepEqual(await page.locator("#model-cards .group-head").allTextContents(), ["Local models · run on your hardware"]);
    await expectHidden(page, "#more-models", false);
    assert.equal(await page.textContent("#show-all-models"), "show all 4 models (2 more)");
    const metas = await page.locator("#model-cards .card .meta").allTextContents();
    assert.deepEqual(metas, [
      "profile cvn1:1111111111111… · Q4_K_M", "● GPU · 4100 MB download · needs ≈ 6.0 GB RAM · census n/a",
      "profile cvn1:2222222222222… · Q4_K_M", " · size unknown · 1 peer",
    ]);
    assert.deepEqual(await page.locator("#model-cards .card .actions").allTextContents(),
      ["downloaded · 4100 MBJoin the swarm", "not downloadedDownload & join"]);
    const options = await page.locator("#model-select option").evaluateAll((os) => os.map((o) => [o.value, o.textContent, o.disabled]));
    assert.deepEqual(options, [
      ["", "choose a model…", true],
      [MODELS[0].profile_id, "Alpha 7B · downloaded", false],
      [MODELS[1].profile_id, "Beta 3B · 1 peer", false],
      [MODELS[2].profile_id, "Gamma 1B", false],
      [MODELS[3].profile_id, "DeepSeek V3 — cloud · add your deepseek key (Settings)", true],
    ]);

    await page.click("#show-all-models");
    await until(async () => (await page.locator("#model-cards .card").count()) === 4, "every card");
    await expectHidden(page, "#more-models", true);
    const cloud = page.locator("#model-cards .card.cloud");
    assert.deepEqual(await cloud.locator(".meta").allTextContents(),
      ["cloud model · deepseek deepseek-chat · no download", "add your deepseek API key in Settings to serve"]);
    assert.equal(await cloud.evaluate((e) => e.classList.contains("dim")), true);
    await cloud.getByRole("button", { name: "add your deepseek key…" }).click();
    assert.equal(await page.textContent("#sheet-title"), "Cloud API key, tracker & engine");

    // The next poll brings the cloud key and a selected, hosted row.
    await harness.always("get_status", status({ profile_id: MODELS[0].profile_id, cloud: { configured: true, provider: "deepseek" },
      node: { running: true, hosting: true, gateway_addr: "127.0.0.1:11435" } }));
    await harness.always("list_models", MODELS.map((r, i) => ({ ...r, selected: i === 0 })));
    await tick(2000);
    await expectText(page, "#hosting-word", "ON");
    await tick(13000);
    await until(async () => (await page.locator("#model-cards .card.selected").count()) === 1, "the selected card");
    await expectText(page, "#model-name-line", "Alpha 7B · Q4_K_M");
    assert.equal(await page.locator("#model-cards .card.selected .running").textContent(), "● serving the swarm");
    assert.equal(await page.inputValue("#model-select"), MODELS[0].profile_id);
    assert.equal(await page.locator(`#model-select option[value="${MODELS[3].profile_id}"]`).textContent(), "DeepSeek V3 — cloud · ready to join");

    // Stop from the running card.
    await harness.script("set_hosting", [{ ok: { hosting: false } }]);
    await page.click("#browse-models");
    await page.locator("#model-cards .card.selected button.stop").click();
    const stops = await calledTimes(harness, "set_hosting", 1);
    assert.deepEqual(stops[0].args, { on: false });

    // A failed poll leaves the picker as it was.
    await harness.script("list_models", [{ error: "catalog signature invalid" }], true);
    await tick(15000);
    await expectText(page, "#model-cards", "catalog unreachable — catalog signature invalid");
    assert.equal(await page.locator("#model-select option").count(), 5);
  });

  test("a selection shows its progress and maps join failures to their advice", async () => {
    const { page, harness, tick } = t;
    await page.click("#browse-models");
    await until(async () => (await page.locator("#model-cards .card").count()) === 2, "two cards");
    const failures = [
      ["add your deepseek API key in Settings first — the key stays on this machine",
        "Cloud key needed — Settings → 'Cloud API key, tracker & engine…' → paste your key, save, then press Join again."],
      ["cloud request failed: cloud_http_403", "Your cloud key was rejected by the provider — open Settings and check the key (wrong, expired, or no credit)."],
      ["cloud_http_429 slow down", "The provider rate-limited this key — wait a moment and press Join again."],
      ["pinned engine not found next to the app (expected /x)", "The local engine is missing — reinstall the app and try again."],
      ["accept the privacy disclosure first", "accept the privacy disclosure first"],
    ];
    for (const [error, shown] of failures) {
      await harness.script("select_model", [{ error }]);
      await page.locator("#model-cards .card").nth(1).click({ position: { x: 5, y: 5 } });
      await expectText(page, "#error-banner", shown);
      await expectText(page, "#dl-label", "");
    }
    // A join button reads "joining…" while its selection runs.
    await harness.script("select_model", [{ hold: true, ok: { hosting: true, profile_id: MODELS[0].profile_id, gateway_addr: "127.0.0.1:9" } }]);
    const join = page.locator("#model-cards .card").first().getByRole("button");
    await join.click();
    await until(async () => (await harness.held("select_model")) === 1, "the held selection");
    assert.equal(await page.textContent("#dl-label"), "joining the swarm…");
    const button = page.locator("#model-cards .card").first().locator("button");
    assert.equal(await button.textContent(), "joining…");
    // The model list polled while the selection runs draws the cards again;
    // the card's button still shows the selection running.
    await handled(page, harness, "list_models");
    const polled = (await harness.calls("list_models")).length;
    await tick(15000);
    await calledTimes(harness, "list_models", polled + 1);
    await handled(page, harness, "list_models");
    assert.equal(await button.textContent(), "joining…");
    assert.equal(await button.isDisabled(), true);
    // Hosting as the following status reports it, which keeps the label.
    await harness.always("get_status", status({ node: { running: true, hosting: true, gateway_addr: "127.0.0.1:9" } }));
    await harness.release("select_model");
    await expectText(page, "#dl-label", "swarm running · 127.0.0.1:9");
    assert.deepEqual((await harness.calls("select_model")).at(-1).args, { profileId: MODELS[0].profile_id });
  });

  test("status polls on their way when a selection fails draw nothing over it; the failure stands until a later poll", async () => {
    const { page, harness, tick } = t;
    await expectText(page, "#conn-note", "live");
    await page.click("#browse-models");
    await until(async () => (await page.locator("#model-cards .card").count()) === 2, "two cards");
    // The timer's poll begins before the selection and the selection's own
    // poll after its answer; both are held and go on in that order.
    await harness.script("get_status", [{ hold: true, ok: status({ version: "0.2.43" }) },
      { hold: true, ok: status({ version: "0.2.44" }) }]);
    await tick(2000);
    await handled(page, harness, "get_status", 1);
    await harness.script("select_model", [{ error: "cloud_http_429 slow down" }]);
    await page.locator("#model-cards .card").nth(1).click({ position: { x: 5, y: 5 } });
    const shown = "The provider rate-limited this key — wait a moment and press Join again.";
    await expectText(page, "#error-banner", shown);
    await handled(page, harness, "get_status", 2);
    await harness.release("get_status");
    await handled(page, harness, "get_status", 1);
    assert.equal(await page.textContent("#foot-version"), "v0.2.42 ");
    assert.equal(await page.textContent("#error-banner"), shown);
    await harness.release("get_status");
    await expectText(page, "#foot-version", "v0.2.44 ");
    assert.equal(await page.textContent("#error-banner"), shown);
    await tick(2000);
    await expectHidden(page, "#error-banner", true);
  });

  test("download events move the progress bar", async () => {
    const { page, harness } = t;
    const cases = [
      [{ done: 25_000_000, total: 100_000_000 }, "25%", "25 / 100 MB (25%)"],
      [{ done: 1_499_999, total: 3_000_000 }, "50%", "1 / 3 MB (50%)"],
      [{ done: 7_000_000, total: 0 }, "0%", "7 MB"],
      [{ done: 9_000_000, total: null }, "0%", "9 MB"],
    ];
    for (const [payload, width, label] of cases) {
      await harness.emit("download", payload);
      await expectText(page, "#dl-label", label);
      assert.equal(await page.locator("#dl-progress").evaluate((e) => e.style.width), width);
    }
  });

  test("a selection made in the models sheet shows its progress in the sheet, in view", async () => {
    const { page, harness, tick } = t;
    await page.click("#browse-models");
    await until(async () => (await page.locator("#model-cards .card").count()) === 2, "two cards");
    await expectHidden(page, "#models-dl", true);
    await harness.script("select_model", [{ hold: true, ok: { hosting: true, profile_id: MODELS[0].profile_id, gateway_addr: "127.0.0.1:9" } }]);
    await page.locator("#model-cards .card").first().getByRole("button").click();
    await until(async () => (await harness.held("select_model")) === 1, "the held selection");
    // The sheet covers the host row: what the user sees must be on top
    // where it is drawn.
    const onTop = (selector) => page.locator(selector).evaluate((e) => {
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) return false;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit === e || e.contains(hit);
    });
    await expectText(page, "#models-dl-label", "joining the swarm…");
    assert.equal(await onTop("#models-dl-label"), true);
    for (const [payload, width, label] of [
      [{ done: 25_000_000, total: 100_000_000 }, "25%", "25 / 100 MB (25%)"],
      [{ done: 9_000_000, total: null }, "0%", "9 MB"],
    ]) {
      await harness.emit("download", payload);
      await expectText(page, "#models-dl-label", label);
      assert.equal(await onTop("#models-dl-label"), true);
      assert.equal(await page.locator("#models-dl-progress").evaluate((e) => e.style.width), width);
    }
    await harness.always("get_status", status({ node: { running: true, hosting: true, gateway_addr: "127.0.0.1:9" } }));
    await harness.release("select_model");
    await expectText(page, "#models-dl-label", "swarm running · 127.0.0.1:9");
    await expectText(page, "#dl-label", "swarm running · 127.0.0.1:9");
    // Hosting off clears both.
    await harness.always("get_status", status());
    await tick(2000);
    await expectText(page, "#dl-label", "");
    await expectHidden(page, "#models-dl", true);
  });
});

describe("model hub", () => {
  const t = usePage({ before: holdModelAndCensusPolls });

  test("search, file listing and a request", async () => {
    const { page, harness } = t;
    await page.click("#browse-models");
    await page.click("#hf-picker summary");
    await page.fill("#hf-query", "   ");
    await page.click("#hf-search-btn");
    assert.equal((await harness.calls("hf_search_models")).length, 0);

    await page.fill("#hf-query", "  zzz ");
    await page.click("#hf-search-btn");
    await expectText(page, "#hf-results", "no GGUF repos matched — try a shorter query");
    assert.deepEqual((await harness.calls("hf_search_models"))[0].args, { query: "zzz" });

    await page.fill("#hf-query", "tiny");
    await page.click("#hf-search-btn");
    await until(async () => (await page.locator("#hf-results .hf-row").count()) === 2, "two hits");
    assert.deepEqual(await page.locator("#hf-results .hf-row").allTextContents(),
      ["corvandel-test/tiny-gguf▾ 12k downloads", "corvandel-test/tiny-chat-gguf▾ 12k downloads"]);

    await page.locator("#hf-results .hf-row").nth(1).click();
    await expectText(page, "#hf-results", "corvandel-test/tiny-chat-gguf: no requestable quantized files (≤8-bit)");

    await page.click("#hf-search-btn");
    await until(async () => (await page.locator("#hf-results .hf-row").count()) === 2, "two hits again");
    await page.locator("#hf-results .hf-row").first().click();
    await until(async () => (await page.locator("#hf-results .hf-file").count()) === 1, "the file");
    assert.equal(await page.locator("#hf-results > .note").textContent(),
      "corvandel-test/tiny-gguf @ cccccccccccc… — pick a file to request:");
    assert.deepEqual(await page.locator("#hf-results .hf-file > div").allTextContents(),
      ["tiny-q8_0.gguf", "1.25 GB · needs ≈ 1.5 GB RAM"]);
    const request = page.locator("#hf-results .hf-file button");
    assert.equal(await request.textContent(), "request Q8_0");

    await harness.script("request_model", [{ error: "x".repeat(70) }]);
    await request.click();
    await until(async () => (await request.textContent()).startsWith("retry"), "the retry label");
    assert.equal(await request.textContent(), "retry — " + "x".repeat(60));
    assert.equal(await request.isEnabled(), true);
    await request.click();
    await until(async () => (await request.textContent()) === "requested ✓ pending review", "the queued request");
    assert.equal(await request.isDisabled(), true);
    const payload = (await harness.calls("request_model")).at(-1).args.payload;
    assert.deepEqual(payload, {
      hf_repo: "corvandel-test/tiny-gguf", hf_revision: "c".repeat(40), artifact_path: "tiny-q8_0.gguf",
      artifact_sha256: "a".repeat(64), artifact_bytes: 1250000000, quant_method: "Q8_0", quant_bits: 8,
      display_name: "tiny-gguf (Q8_0)",
    });

    // Asked again, the hub says it exists.
    await page.locator("#hf-search-btn").click();
    await until(async () => (await page.locator("#hf-results .hf-row").count()) === 2, "hits");
    await page.locator("#hf-results .hf-row").first().click();
    await until(async () => (await page.locator("#hf-results .hf-file button").count()) === 1, "the file again");
    await page.locator("#hf-results .hf-file button").click();
    await expectText(page, "#hf-results .hf-file button", "already requested ✓");

    await harness.script("hf_search_models", [{ error: "search query must be 1–100 characters" }]);
    await page.click("#hf-search-btn");
    await expectText(page, "#hf-results", "search failed: search query must be 1–100 characters");
    await harness.script("hf_search_models", [{ ok: [{ repo: "bad repo", downloads: 499 }] }]);
    await page.click("#hf-search-btn");
    await expectText(page, "#hf-results", "bad repo▾ 0k downloads");
    await page.locator("#hf-results .hf-row").click();
    await expectText(page, "#hf-results", "file listing failed: not a valid huggingface repo id");
  });
});
