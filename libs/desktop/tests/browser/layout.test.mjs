// The page before any answer arrives, its menus and panel sheet, the narrow
// layout and Exit.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { calledTimes, expectHidden, expectText, holdModelAndCensusPolls, usePage, until } from "./support.mjs";

// Every command the page polls at start stays unanswered.
const POLLS = ["get_status", "list_models", "analyze_hardware", "census", "resource_sample"];
const holdPolls = async ({ harness }) => {
  for (const command of POLLS) await harness.script(command, [{ hold: true, through: true }], true);
};

const INITIAL_TEXTS = [
  ["version-tag", "v…"], ["conn-note", "connecting…"], ["update-note", "update: …"],
  ["file-menu-btn", "File"], ["settings-menu-btn", "Settings"], ["help-menu-btn", "Help"],
  ["clear-chat", "Clear conversation"], ["exit-app", "Exit"],
  ["accept-btn", "I understand — activate this installation"],
  ["hosting-word", "OFF"], ["model-select", "loading…"], ["browse-models", "browse all models…"],
  ["dl-progress", ""], ["dl-label", ""], ["models-dl-progress", ""], ["models-dl-label", ""], ["val-cpu", "n/a"], ["val-ram", "n/a"], ["val-gpu", "n/a"],
  ["swarm-line", "…"], ["transcript", ""], ["send-btn", "send"],
  ["foot-version", "v…"], ["relay-chip", "relay reserved"],
  // The census renders once without a census at start.
  ["census-strip", "peers online: census n/a"],
  ["census-total", "census n/a — the tracker stats poll failed (or has not completed yet); no stale counts are shown."],
  ["census-rows", "census n/a"],
  ["sheet-title", "Panel"], ["sheet-close", "close"],
  ["hw-line", ""], ["model-cards", "loading catalog…"], ["show-all-models", ""], ["hf-search-btn", "search"],
  ["hf-results", "results appear here — pick a repo, then a file"],
  ["cloud-key-state", ""], ["engine-line", "—"], ["enroll-line", "—"], ["enroll-open", "approve this device…"],
  ["save-tracker", "save tracker"], ["save-cloud-key", "save key"], ["clear-cloud-key", "clear key"],
  ["pairing-note", "allow — the serving listener + family verify engine start with hosting"],
  ["carriage-note", "on by default — this computer carries other users’ conversations (as token ids it can read) through family verification; requesting peers are refused honestly when you turn it off. Applies at the next hosting start."],
  ["chat-temp-val", "0 (greedy)"], ["preset-list", ""],
  ["assistant-note", "the setup assistant's model-backed mode — it answers with the model this machine hosts; turn it off any time, built-in help keeps working either way."],
  ["assistant-mode", "built-in help"], ["assistant-disclosure-text", ""], ["assistant-ack", "Got it"],
  ["assistant-facts", ""], ["assistant-transcript", ""], ["assistant-send", "ask"],
  ["assistant-chip", "Hosted-model assistant — your machine's model answers; this app's rules decide."],
  ["assistant-reset", "reset"],
  ["chip-tracker", "tracker unreachable"], ["chip-engine", "engine missing"], ["chip-model", "model missing"],
  ["chip-direct", "direct-connect fail (no listener)"], ["chip-hosting", "not hosting"],
  ["family-line", "batch-verify family: unknown"],
  ["family-probe", "test family pairing (presents this machine's lease)"],
  ["family-probe-line", "family pairing: not tested"],
  ["model-name-line", "—"], ["compute-line", "—"], ["profile-line", "—"], ["gateway-line", "—"],
  ["install-line", "—"], ["relay-detail-line", "—"], ["peer-rows", "hosting off — roster empty"],
  ["api-base", "—"], ["curl-url", "http://127.0.0.1:11435/v1/chat/completions"], ["curl-model", "cvn1:…"],
  ["about-version", "—"],
];

const INITIALLY_HIDDEN = [
  "privacy-gate", "error-banner", "sheet", "relay-chip", "enroll-open", "carriage-line", "verified-chat-line",
  "assistant-disclosure", "assistant-chip", "more-models", "models-dl", "file-menu-panel", "settings-menu-panel",
  "help-menu-panel",
];

const ATTRIBUTES = [
  ["hosting-switch", "role", "switch"], ["hosting-switch", "aria-checked", "false"],
  ["hosting-switch", "aria-label", "Hosting toggle"],
  ["pairing-switch", "aria-checked", "true"], ["carriage-switch", "aria-checked", "true"],
  ["assistant-switch", "aria-checked", "true"],
  ["file-menu-btn", "aria-expanded", "false"], ["file-menu-btn", "aria-controls", "file-menu-panel"],
  ["settings-menu-btn", "aria-controls", "settings-menu-panel"], ["help-menu-btn", "aria-controls", "help-menu-panel"],
  ["navbar", "aria-label", "Main menu bar"],
  ["model-select", "aria-label", "Current model — pick to start or switch"],
  ["chat-input", "placeholder", "Ask the hosted model…"], ["chat-input", "aria-label", "Message"],
  ["chat-input", "maxlength", "4000"], ["chat-input", "autocomplete", "off"],
  ["hf-query", "placeholder", "e.g. qwen3, llama-3.2, gemma-2 (GGUF repos)"], ["hf-query", "maxlength", "100"],
  ["assistant-input", "placeholder", "Ask about model fit, setup, or a status label…"],
  ["assistant-input", "maxlength", "4000"],
  ["tracker-url", "aria-label", "Tracker base URL"], ["cloud-key", "type", "password"],
  ["chat-temp", "min", "0"], ["chat-temp", "max", "1"], ["chat-temp", "step", "0.05"], ["chat-temp", "value", "0"],
  ["clear-chat", "title", "Clear the conversation (resets the model's rendered history)"],
  ["assistant-reset", "title", "Close the conversation and clear it"],
  ["privacy-gate", "aria-label", "First-run privacy warning"], ["sheet", "aria-label", "Panel"],
  ["census-strip", "aria-label", "Swarm census"], ["foot-version", "aria-label", "Client version"],
];

// Menu entry -> panel and the title the sheet shows.
const PANELS = [
  ["settings-menu-btn", "Models — browse, download & request…", "panel-models", "Models — browse, download & request"],
  ["settings-menu-btn", "Cloud API key, tracker & engine…", "panel-setup", "Cloud API key, tracker & engine"],
  ["settings-menu-btn", "Swarm pairing & conversation carriage…", "panel-serving", "Swarm pairing & conversation carriage"],
  ["settings-menu-btn", "Chat temperature…", "panel-temp", "Chat temperature"],
  ["settings-menu-btn", "Execution preset…", "panel-preset", "Execution preset"],
  ["settings-menu-btn", "Assistant…", "panel-assistant-settings", "Assistant (Settings)"],
  ["help-menu-btn", "Setup assistant…", "assistant-section", "Setup assistant"],
  ["help-menu-btn", "Privacy disclosures…", "panel-privacy", "Privacy disclosures"],
  ["help-menu-btn", "Census detail…", "panel-census", "Census detail"],
  ["help-menu-btn", "Diagnostics & local API…", "panel-diagnostics", "Diagnostics & local API"],
  ["help-menu-btn", "About…", "panel-about", "About"],
];

describe("before any answer", () => {
  const t = usePage({ before: holdPolls });

  test("every element shows its initial text, state and attributes", async () => {
    const { page, harness } = t;
    for (const command of ["get_status", "list_models", "census", "resource_sample"]) {
      await until(async () => (await harness.held(command)) >= 1, `the first ${command} call`);
    }
    const seen = await page.evaluate(({ texts, hidden, attributes }) => ({
      texts: texts.map(([id]) => [id, document.getElementById(id)?.textContent ?? "(missing)"]),
      hidden: hidden.map((id) => [id, document.getElementById(id)?.hidden ?? "(missing)"]),
      attributes: attributes.map(([id, name]) => [id, name, document.getElementById(id)?.getAttribute(name) ?? "(missing)"]),
    }), { texts: INITIAL_TEXTS, hidden: INITIALLY_HIDDEN, attributes: ATTRIBUTES });
    assert.deepEqual(seen.texts, INITIAL_TEXTS);
    assert.deepEqual(seen.hidden, INITIALLY_HIDDEN.map((id) => [id, true]));
    assert.deepEqual(seen.attributes, ATTRIBUTES);
    assert.equal(await page.title(), "Corvandel");
    // The page's own style element applied under the served policy.
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(16, 20, 28)");
  });

  test("pickers and their lists read clearly: the page's text on the page's colours", async () => {
    const { page } = t;
    // A drop-down that keeps the toolkit's own face is drawn light there (as
    // WebKitGTK draws it), and a list entry without a colour of its own lies
    // on the toolkit's light list: both are taken as white.
    const pairs = await page.evaluate(() => {
      const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
      const opaque = (text) => { const c = rgb(text); return c.length === 3 || (c.length === 4 && c[3] === 1); };
      const under = (e) => {
        for (let n = e; n; n = n.parentElement) {
          const bg = getComputedStyle(n).backgroundColor;
          if (opaque(bg)) return bg;
        }
        return "rgb(255, 255, 255)";
      };
      const out = [];
      for (const select of document.querySelectorAll("select")) {
        const style = getComputedStyle(select);
        const face = style.appearance === "none" ? under(select) : "rgb(255, 255, 255)";
        out.push([select.id, style.color, face]);
        for (const option of select.options) {
          const o = getComputedStyle(option);
          out.push([`${select.id} option ${option.value || option.textContent}`, o.color,
            opaque(o.backgroundColor) ? o.backgroundColor : "rgb(255, 255, 255)"]);
        }
      }
      return out;
    });
    const luminance = (text) => {
      const [r, g, b] = (text.match(/[\d.]+/g) || []).slice(0, 3).map((v) => {
        const c = Number(v) / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const contrast = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    assert.ok(pairs.some(([name]) => name === "model-select") && pairs.some(([name]) => name === "cloud-provider"));
    for (const [name, ink, ground] of pairs) {
      assert.ok(contrast(ink, ground) >= 4.5, `${name}: ${ink} on ${ground} (contrast ${contrast(ink, ground).toFixed(2)})`);
    }
  });

  test("each menu entry opens its panel with its title; close, Escape and outside clicks dismiss", async () => {
    const { page } = t;
    for (const [menu, entry, panel, title] of PANELS) {
      await page.click(`#${menu}`);
      assert.equal(await page.getAttribute(`#${menu}`, "aria-expanded"), "true");
      await page.getByRole("menuitem", { name: entry, exact: true }).click();
      await expectHidden(page, "#sheet", false);
      assert.equal(await page.textContent("#sheet-title"), title, panel);
      const shown = await page.evaluate(() =>
        Array.from(document.querySelectorAll(".sheet-body > section")).filter((s) => !s.hidden).map((s) => s.id));
      assert.deepEqual(shown, [panel]);
      assert.equal(await page.getAttribute(`#${menu}`, "aria-expanded"), "false");
    }
    await page.click("#sheet-close");
    await expectHidden(page, "#sheet", true);

    await page.click("#browse-models");
    assert.equal(await page.textContent("#sheet-title"), "Models — browse, download & request");
    await page.click("#help-menu-btn");
    await expectHidden(page, "#help-menu-panel", false);
    await page.click("#file-menu-btn");
    await expectHidden(page, "#help-menu-panel", true);
    await expectHidden(page, "#file-menu-panel", false);
    await page.click("#file-menu-btn");
    await expectHidden(page, "#file-menu-panel", true);
    await page.click("#settings-menu-btn");
    await page.click("#swarm-line");
    await expectHidden(page, "#settings-menu-panel", true);

    await page.click("#help-menu-btn");
    await page.keyboard.press("Escape");
    await expectHidden(page, "#help-menu-panel", true);
    await expectHidden(page, "#sheet", true);
  });
});

for (const [width, sheetWidth, footnote] of [[1152, 560, true], [900, 900, false]]) {
  describe(`at ${width} px wide`, () => {
    const t = usePage({ width, before: holdPolls });

    test(`the sheet is ${sheetWidth} px wide, the footnote ${footnote ? "shows" : "is gone"}, bars stay reachable`, async () => {
      const { page } = t;
      assert.equal(await page.isVisible("#footnote"), footnote);
      await page.click("#settings-menu-btn");
      await page.getByRole("menuitem", { name: "Chat temperature…" }).click();
      const box = await page.locator("#sheet").boundingBox();
      assert.equal(Math.round(box.width), sheetWidth);
      assert.equal(Math.round(box.x + box.width), width);
      // Neither bar lies under the sheet.
      const topmost = await page.evaluate((w) => [
        document.elementFromPoint(w - 5, 20)?.closest("#navbar") !== null,
        document.elementFromPoint(w - 5, window.innerHeight - 10)?.closest("#status-strip") !== null,
      ], width);
      assert.deepEqual(topmost, [true, true]);
      // The page itself never scrolls.
      assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollHeight <= innerHeight,
        document.documentElement.scrollWidth <= innerWidth]), [true, true]);
    });
  });
}

describe("Exit", () => {
  const t = usePage({ before: holdModelAndCensusPolls });

  test("Exit closes the window through the bridge", async () => {
    const { page, harness } = t;
    await expectText(page, "#conn-note", "live");
    await page.click("#file-menu-btn");
    await page.click("#exit-app");
    await calledTimes(harness, "close", 1);
    await expectHidden(page, "#file-menu-panel", true);
    await expectHidden(page, "#error-banner", true);
  });
});

describe("without the bridge's window operation", () => {
  const t = usePage({ before: holdModelAndCensusPolls, closeMode: "missing" });

  test("Exit says that it is unavailable", async () => {
    await expectText(t.page, "#conn-note", "live");
    await t.page.click("#file-menu-btn");
    await t.page.click("#exit-app");
    await expectText(t.page, "#error-banner", "exit unavailable — no window bridge in this build");
    await expectHidden(t.page, "#error-banner", false);
  });
});

describe("when closing fails", () => {
  const t = usePage({ before: holdModelAndCensusPolls, closeMode: "fails" });

  test("Exit shows the failure", async () => {
    await expectText(t.page, "#conn-note", "live");
    await t.page.click("#file-menu-btn");
    await t.page.click("#exit-app");
    await expectText(t.page, "#error-banner", "exit failed: the window is gone");
  });
});
