// Texts from answers and events are shown as text: markup in a catalog name,
// a chat reply or a model hub path renders literally and runs nothing.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { expectText, status, usePage, until } from "./support.mjs";

const EVIL = "<img src=x onerror=\"window.__ran=(window.__ran||0)+1\">";
const PROFILE = "cvn1:" + "e".repeat(64);

describe("text safety", () => {
  const t = usePage({
    before: async ({ harness }) => {
      await harness.always("list_models", [{
        profile_id: PROFILE, display_name: EVIL, quantization: `Q4${EVIL}`, is_cloud: false, selected: true,
        downloaded: null, recommended: true, fit: "ram_only", hw: null, census_chip: EVIL, peers: null,
      }]);
      await harness.always("get_status", status({
        profile_id: PROFILE, updater: { line: EVIL },
        node: { running: true, hosting: true, gateway_addr: "127.0.0.1:11435", enrollment: { phase: "error", error: EVIL } },
      }));
      await harness.always("lookup_peers", [{ peer_id: EVIL, capacity_class: EVIL, nat_path: EVIL }]);
    },
  });

  test("markup from the catalog, a reply, an assistant entry and a model hub path stays text", async () => {
    const { page, harness } = t;
    await page.click("#browse-models");
    await expectText(page, "#model-cards .card .name", EVIL);
    await expectText(page, "#update-note", EVIL);
    await expectText(page, "#enroll-line", EVIL);
    await expectText(page, "#model-name-line", `${EVIL} · Q4${EVIL}`);
    assert.equal(await page.locator(`#model-select option[value="${PROFILE}"]`).textContent(), EVIL);
    await until(async () => (await page.locator("#peer-rows td").count()) === 3, "the peer row");

    await harness.script("send_chat", [{ events: [{ event: "chat-delta", payload: { delta: EVIL } }], hold: true,
      ok: { mode: EVIL, content: EVIL, completion_tokens: 1, tokens_per_second: 1, elapsed_ms: 1 } }]);
    await page.keyboard.press("Escape");
    await page.fill("#chat-input", EVIL);
    await page.press("#chat-input", "Enter");
    await until(async () => (await page.locator("#transcript .msg.assistant").count()) === 1, "the live bubble");
    await harness.release("send_chat");
    await until(async () => (await page.locator("#transcript .msg.assistant .meta").count()) === 1, "the reply");
    assert.deepEqual(await page.locator("#transcript .msg .text").allTextContents(), [EVIL, EVIL]);

    await harness.emit("assistant-turn", { kind: "static", line: EVIL, entries: [{ label: EVIL, text: EVIL }] });
    await until(async () => (await page.locator("#assistant-transcript .msg").count()) === 2, "the assistant's help");
    assert.deepEqual(await page.locator("#assistant-transcript .msg .text").allTextContents(), [EVIL, `${EVIL} — ${EVIL}`]);

    await harness.always("hf_search_models", [{ repo: EVIL, downloads: 1000 }]);
    await harness.always("hf_list_ggufs", { revision: EVIL, files: [{ path: EVIL, bytes: 1, sha256: EVIL, quant_method: EVIL, quant_bits: 4, hw: null }] });
    await page.click("#browse-models");
    await page.click("#hf-picker summary");
    await page.fill("#hf-query", "x");
    await page.click("#hf-search-btn");
    await until(async () => (await page.locator("#hf-results .hf-row").count()) === 1, "the hit");
    await page.locator("#hf-results .hf-row").click();
    await until(async () => (await page.locator("#hf-results .hf-file").count()) === 1, "the file");
    assert.equal(await page.locator("#hf-results .hf-file .mono").textContent(), EVIL);
    assert.equal(await page.locator("#hf-results .hf-file button").textContent(), `request ${EVIL}`);

    // Nothing became an element, and nothing ran.
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__ran ?? 0), 0);
  });
});
