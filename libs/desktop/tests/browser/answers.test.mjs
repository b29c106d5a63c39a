// What a new user sees answered once hosting is on: a chat turn with
// readable text and its label, and the setup assistant answering a question,
// first with the hosted model (the harness's stand-in gateway echoes the
// conversation, as a model that follows the reply shape does), then, switched
// off, from the built-in help. The assistant's turns run the program's own
// command body, backing and transport.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { calledTimes, expectHidden, expectText, until, usePage } from "./support.mjs";

const TINY = "cvn1:7a11e0c4d1b2c3a4f5e6d7c8b9a0f1e2d3c4b5a6978877665544332211009988";

// The transcript's boxes as [class, text, meta line].
const boxes = (page, transcript) => page.locator(`${transcript} .msg`).evaluateAll((ms) =>
  ms.map((m) => [m.className, m.querySelector(".text").textContent, m.querySelector(".meta")?.textContent ?? null]));

// Asks the assistant and waits until the transcript holds `count` boxes.
async function ask(page, question, count) {
  await page.fill("#assistant-input", question);
  await page.press("#assistant-input", "Enter");
  await until(async () => (await page.locator("#assistant-transcript .msg").count()) >= count, `the answer to ${question}`);
}

describe("answers with hosting on", () => {
  const t = usePage({ harnessArgs: ["--assistant-gateway"] });

  test("the chat answers with text; the assistant answers with the hosted model, then from the built-in help", async () => {
    const { page, harness } = t;
    await page.click("#accept-btn");
    await expectHidden(page, "#privacy-gate", true);
    await until(async () => (await page.locator(`#model-select option[value="${TINY}"]`).count()) === 1, "the tiny model in the picker");
    await page.selectOption("#model-select", TINY);
    await expectText(page, "#hosting-word", "ON");

    await page.fill("#chat-input", "hello there");
    await page.press("#chat-input", "Enter");
    await until(async () => (await page.locator("#transcript .msg.assistant .meta").count()) === 1, "the chat reply");
    assert.deepEqual(await boxes(page, "#transcript"), [
      ["msg user", "hello there", null],
      ["msg assistant", "You said: hello there.", "local single · 3 tok · 42.0 tok/s (measured) · 71 ms · preset fast"],
    ]);

    await page.click("#help-menu-btn");
    await page.getByRole("menuitem", { name: "Setup assistant…" }).click();
    await ask(page, "Which model should I host?", 2);
    const [question, answer, ...rest] = await boxes(page, "#assistant-transcript");
    assert.deepEqual([question, answer.slice(0, 2), rest], [
      ["msg user", "Which model should I host?", null], ["msg assistant", "The tiny test model fits this machine in system memory."], []]);
    assert.match(answer[2], /^hosted model · turn 1 · conversation [0-9a-f]{8}$/);
    await expectHidden(page, "#assistant-chip", false);
    const [turn] = await calledTimes(harness, "assistant_turn", 1);
    assert.deepEqual(turn.args, { message: "Which model should I host?" });

    // Switched off, the same panel answers from the built-in help.
    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Assistant…" }).click();
    await page.click("#assistant-switch");
    const [off] = await calledTimes(harness, "set_assistant_enabled", 1);
    assert.deepEqual(off.args, { enabled: false });
    await page.keyboard.press("Escape");
    await page.click("#help-menu-btn");
    await page.getByRole("menuitem", { name: "Setup assistant…" }).click();
    await ask(page, "what does ram_only mean?", 5);
    assert.deepEqual((await boxes(page, "#assistant-transcript")).slice(2), [
      ["msg user", "what does ram_only mean?", null],
      ["msg assistant", "Built-in help — the model-backed assistant is off/unavailable (disabled).", "built-in help"],
      ["msg assistant", "ram_only — The model runs on the CPU from system memory only. Expect slower replies than with a GPU fit; a smaller quantization is faster.", "built-in help entry"],
    ]);
    await expectHidden(page, "#assistant-chip", true);
  });
});
