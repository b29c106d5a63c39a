// Rendering the status, the census and the resource meters from the answers
// the program gives, and the settings, approval and probe controls that the
// status drives.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { isDeepStrictEqual } from "node:util";

import { calledTimes, expectHidden, expectText, handled, holdModelAndCensusPolls, status, usePage, until } from "./support.mjs";

const PROFILE = "cvn1:" + "ab".repeat(32);
const PENDING = { phase: "pending", user_code: "AB CD/12", verify_url: "https://hub.example/verify", expires_at: "", error: "" };
const HOSTING = { running: true, hosting: true, gateway_addr: "127.0.0.1:11435", engine_backend: "cpu" };

// Reads what a case checks: texts, hidden flags, active chips, attributes.
async function observe(page, want) {
  return page.evaluate((w) => {
    const el = (sel) => document.querySelector(sel);
    const out = {};
    for (const sel of Object.keys(w.text || {})) (out.text ??= {})[sel] = el(sel)?.textContent;
    for (const sel of Object.keys(w.hidden || {})) (out.hidden ??= {})[sel] = el(sel)?.hidden;
    for (const sel of Object.keys(w.active || {})) (out.active ??= {})[sel] = el(sel)?.classList.contains("active");
    for (const key of Object.keys(w.attr || {})) {
      const [sel, name] = key.split("@");
      (out.attr ??= {})[key] = name === "disabled" ? el(sel)?.disabled : el(sel)?.getAttribute(name);
    }
    return out;
  }, want);
}

// Each case is one status answer and what the page shows for it. The
// version names the case, so a case's checks wait for its own rendering.
const STATUS_CASES = [
  {
    name: "privacy not accepted, not hosting",
    status: { license_accepted: false, engine_available: false },
    want: {
      hidden: { "#privacy-gate": false, "#relay-chip": true, "#enroll-open": true, "#carriage-line": true, "#verified-chat-line": false },
      text: {
        "#conn-note": "live", "#engine-line": "MISSING — expected at /opt/corvandel/engine/llama-server",
        "#compute-line": "CPU (no Vulkan engine bundle)", "#enroll-line": "starts with hosting (automatic)",
        "#hosting-word": "OFF", "#chip-hosting": "hosting off",
        "#chip-direct": "remote serve: off (bind failed — see family line)",
        "#family-line": "batch-verify family: off (hosting off)",
        "#swarm-line": "Not in the swarm — pick a model in the picker above, or press “Join the swarm” in Settings → Models.",
        "#verified-chat-line": "Family verification ON: your conversation — in a form the receiving computers can read — goes to every verification peer this turn (3). It is slower than single-peer chat, not faster. The hub (HUB) never sees any of it.",
        "#update-note": "update: up to date", "#gateway-line": "—", "#profile-line": "—", "#install-line": "inst-1",
        "#relay-detail-line": "none", "#api-base": "—", "#peer-rows": "pick a model on the main page — the swarm starts on selection",
      },
      active: { "#chip-engine": true, "#chip-tracker": false },
      attr: { "#chat-input@disabled": true, "#chat-input@placeholder": "start hosting to chat", "#hosting-switch@aria-checked": "false" },
    },
  },
  {
    name: "hosting ended because its engine stopped",
    status: {
      profile_id: PROFILE,
      node: {
        engine_stopped: {
          code: "restart_budget_exhausted", ends: 4, last_exit: "signal 9 (SIGKILL)",
          text: "the engine stopped, so hosting is off: it ended 4 times, the last time by signal 9 (SIGKILL) — switch hosting on to start it again",
        },
      },
    },
    want: {
      hidden: { "#error-banner": false },
      text: {
        "#error-banner": "the engine stopped, so hosting is off: it ended 4 times, the last time by signal 9 (SIGKILL) — switch hosting on to start it again",
        "#swarm-line": "Not in the swarm — the engine stopped, so hosting is off: it ended 4 times, the last time by signal 9 (SIGKILL) — switch hosting on to start it again.",
        "#hosting-word": "OFF", "#chip-hosting": "hosting off",
      },
      attr: { "#hosting-switch@aria-checked": "false", "#chat-input@disabled": true },
    },
  },
  {
    name: "hosting with enrolment pending, relay and standing",
    status: {
      profile_id: PROFILE, gpu_engine_available: true, family_verified_chat: { cohort: 4, disclosure: "four peers read this turn" },
      node: {
        ...HOSTING, engine_backend: "vulkan", enrollment: PENDING, listener_addr: "/ip4/10.0.0.2/udp/4001/quic-v1",
        relay_circuit_addr: "/ip4/5.6.7.8/udp/4001/quic-v1/p2p/12D3KooRelay/p2p-circuit",
        relay_config: { addr: "/dns4/relay.example/udp/4001/quic-v1", source: "tracker" },
        standing: { grade: "A", served_tokens_decayed: 1234567 },
      },
    },
    want: {
      hidden: { "#privacy-gate": true, "#relay-chip": false, "#enroll-open": false, "#error-banner": true },
      text: {
        "#compute-line": "GPU · vulkan", "#enroll-line": "code AB CD/12 — one click below, then the owner token",
        "#hosting-word": "ON", "#chip-hosting": "hosting on",
        "#chip-direct": "remote serve: on (/ip4/10.0.0.2/udp/4001/quic-v1 + relay)",
        "#relay-chip": "relay: /ip4/5.6.7.8/udp/4001/quic-v1/p2p/12D3KooRelay/p2p-circuit",
        "#relay-detail-line": "/dns4/relay.example/udp/4001/quic-v1 (tracker)",
        "#swarm-line": "● in the swarm — serving cvn1:ababababa… on this machine · your machine counts as 1 peer and can pull from every swarm. · standing: A (served 1,234,567 tok)",
        "#verified-chat-line": "four peers read this turn",
        "#peer-rows": "device approval pending (code AB CD/12) — use \"approve this device…\" in Settings → Cloud API key, tracker & engine…; the roster joins automatically once approved",
        "#gateway-line": "127.0.0.1:11435", "#profile-line": PROFILE, "#api-base": "http://127.0.0.1:11435/v1",
        "#curl-url": "http://127.0.0.1:11435/v1/chat/completions", "#curl-model": PROFILE,
      },
      active: { "#chip-engine": false },
      attr: { "#relay-chip@title": "/ip4/5.6.7.8/udp/4001/quic-v1/p2p/12D3KooRelay/p2p-circuit", "#chat-input@disabled": false,
        "#chat-input@placeholder": "Ask the hosted model…", "#hosting-switch@aria-checked": "true" },
    },
  },
  {
    name: "enrolled, family on with pin and carriage, pairing off",
    status: {
      profile_id: PROFILE, pairing_allowed: false, content_carriage_allowed: false, family_verified_chat: undefined,
      node: { ...HOSTING, enrollment: { ...PENDING, phase: "enrolled" } },
      family: {
        state: "on", disclosure: { backend: "cpu", batch_window_max: 16 }, lease_roster_peers: 3,
        pin: { provenance: "tracker", token_count: 42, pin_hash: "0123456789abcdef" }, carriage: { disclosure: "carrying 2 conversations" },
      },
    },
    want: {
      hidden: { "#enroll-open": true, "#carriage-line": false },
      text: {
        "#enroll-line": "approved — this device is in the roster", "#compute-line": "CPU",
        "#family-line": "batch-verify family: on — cpu, batch window 16, coordinator leases: presented at session open (roster 3) — pin tracker, 42 tok, 01234567…",
        "#carriage-line": "carrying 2 conversations", "#chip-direct": "remote serve: off (swarm pairing off in Settings)",
        "#pairing-note": "off — this machine only serves locally until re-enabled (applies at next hosting start)",
        "#carriage-note": "off — requesting peers are refused honestly (content_carriage_refused); applies at the next hosting start.",
        "#verified-chat-line": "Family verification ON: your conversation — in a form the receiving computers can read — goes to every verification peer this turn (1). It is slower than single-peer chat, not faster. The hub (HUB) never sees any of it.",
      },
      attr: { "#pairing-switch@aria-checked": "false", "#carriage-switch@aria-checked": "false" },
    },
  },
  {
    name: "an enrolment error, family off with a reason",
    status: {
      pairing_allowed: undefined, content_carriage_allowed: undefined,
      node: { ...HOSTING, gateway_addr: null, enrollment: { ...PENDING, phase: "error", error: "api 403 denied: no (retryable=false)" } },
      family: { state: "off", reason: "no_roster", detail: "0 peers" },
    },
    want: {
      text: {
        "#enroll-line": "api 403 denied: no (retryable=false)", "#family-line": "batch-verify family: off — no_roster (0 peers)",
        "#peer-rows": "pick a model on the main page — the swarm starts on selection", "#gateway-line": "—",
        "#pairing-note": "allow — the serving listener + family verify engine start with hosting",
      },
      hidden: { "#carriage-line": true },
      attr: { "#pairing-switch@aria-checked": "true", "#carriage-switch@aria-checked": "true" },
    },
  },
  {
    name: "a phase the page does not name",
    status: { node: { ...HOSTING, enrollment: { ...PENDING, phase: "enrolling" } }, family: { state: "starting" } },
    want: {
      hidden: { "#enroll-open": true },
      text: { "#enroll-line": "requesting approval code…", "#family-line": "batch-verify family: off — unknown" },
    },
  },
];

describe("status rendering", () => {
  const t = usePage({ before: holdModelAndCensusPolls });

  test("renders each scripted status", async () => {
    const { page, harness, tick } = t;
    const hub = await page.textContent("#hub-host");
    let n = 0;
    for (const c of STATUS_CASES) {
      n += 1;
      const version = `0.2.${n}`;
      await harness.always("get_status", status({ ...c.status, version }));
      await tick(2000);
      await expectText(page, "#version-tag", `v${version}`);
      const want = JSON.parse(JSON.stringify(c.want).replaceAll("(HUB)", `(${hub})`));
      let seen;
      try {
        await until(async () => isDeepStrictEqual(seen = await observe(page, want), want), c.name);
      } catch {
        assert.deepEqual(seen, want, c.name);
      }
      assert.equal(await page.textContent("#foot-version"), `v${version} `);
      assert.equal(await page.textContent("#about-version"), `v${version} (internal test build)`);
    }
  });

  test("the preset list follows the status and a row sends its preset", async () => {
    const { page, harness, tick } = t;
    // The checked row's name, or null unless exactly one row is checked.
    const current = async () => {
      const checked = page.locator("#preset-list [aria-checked=true] b");
      return (await checked.count()) === 1 ? checked.textContent() : null;
    };
    await harness.always("get_status", status({ execution_preset: "deep" }));
    // A poll already under way may still bring the previous status: move the
    // clock until one with the scripted preset is shown.
    await until(async () => {
      await tick(2000);
      return (await current()) === "Deep";
    }, "Deep as the current preset");
    const rows = await page.locator("#preset-list button").evaluateAll((bs) =>
      bs.map((b) => [b.querySelector("b").textContent, b.getAttribute("aria-checked"), b.querySelector(".active-chip")?.textContent ?? ""]));
    assert.deepEqual(rows, [["Fast", "false", ""], ["Balanced", "false", ""], ["Deep", "true", "active"],
      ["Verified", "false", ""], ["Maximum", "false", ""]]);
    assert.equal(await page.locator("#preset-list button").nth(4).locator(".preset-line").textContent(),
      "The whole swarm checks everything, and the receipt records it — signed and tamper-evident. Slowest by design.");
    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Execution preset…" }).click();
    await page.getByRole("radio", { name: /^Verified/ }).click();
    const calls = await calledTimes(harness, "set_execution_preset", 1);
    assert.deepEqual(calls[0].args, { preset: "verified" });

    // A status without a preset counts as "fast".
    await harness.always("get_status", status({ execution_preset: "" }));
    await until(async () => {
      await tick(2000);
      return (await current()) === "Fast";
    }, "Fast as the current preset");
  });

  test("calls held for a test leave the page's later calls going", async () => {
    const { page, harness, tick } = t;
    // Past two model polls and a census poll, each held: more held calls
    // than a browser keeps connections to one host.
    await tick(32000);
    await handled(page, harness, "list_models", 3);
    await handled(page, harness, "census", 2);
    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Execution preset…" }).click();
    await page.getByRole("radio", { name: /^Balanced/ }).click();
    const calls = await calledTimes(harness, "set_execution_preset", 1);
    assert.deepEqual(calls[0].args, { preset: "balanced" });
    await handled(page, harness, "set_execution_preset");
  });

  test("a failed poll changes only the connection note", async () => {
    const { page, harness, tick } = t;
    // Every poll fails while the failure is scripted, and each wait ticks on
    // to the next poll: on a slow machine the start's own poll may still be
    // on its way when the script changes, and would otherwise take the one
    // scripted failure in place of the poll this test ticks to.
    await harness.always("get_status", status({ version: "9.9.9", license_accepted: false }));
    await until(async () => {
      await tick(2000);
      return (await page.textContent("#version-tag")) === "v9.9.9";
    }, "v9.9.9");
    await harness.script("get_status", [{ error: "the state lock is gone" }], true);
    await until(async () => {
      await tick(2000);
      return (await page.textContent("#conn-note")) === "ipc error";
    }, "the failed poll's note");
    assert.equal(await page.textContent("#version-tag"), "v9.9.9");
    await expectHidden(page, "#privacy-gate", false);
    await harness.always("get_status", status({ version: "9.9.9" }));
    await until(async () => {
      await tick(2000);
      return (await page.textContent("#conn-note")) === "live";
    }, "live");
  });

  test("the tracker field keeps an unsaved edit; the key state names the provider", async () => {
    const { page, harness, tick } = t;
    await harness.always("get_status", status({ tracker: "https://one.example", cloud: { configured: true, provider: "openrouter" } }));
    await tick(2000);
    await until(async () => (await page.inputValue("#tracker-url")) === "https://one.example", "the tracker");
    await expectText(page, "#cloud-key-state", "openrouter key set ✓");
    assert.equal(await page.inputValue("#cloud-provider"), "openrouter");

    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Cloud API key, tracker & engine…" }).click();
    await page.fill("#tracker-url", "https://typed.example/");
    await harness.always("get_status", status({ tracker: "https://two.example", version: "0.2.99" }));
    await tick(2000);
    await expectText(page, "#version-tag", "v0.2.99");
    assert.equal(await page.inputValue("#tracker-url"), "https://typed.example/");
    await page.click("#hosting-word");  // the field loses the focus, the edit stays unsaved
    await harness.always("get_status", status({ tracker: "https://two.example", version: "0.2.98" }));
    await tick(2000);
    await expectText(page, "#version-tag", "v0.2.98");
    assert.equal(await page.inputValue("#tracker-url"), "https://typed.example/");

    // Saved, the field follows the program again.
    await harness.script("set_tracker", [{ ok: null }]);
    await page.click("#save-tracker");
    const calls = await calledTimes(harness, "set_tracker", 1);
    assert.deepEqual(calls[0].args, { url: "https://typed.example/" });
    await harness.always("get_status", status({ tracker: "https://typed.example", cloud: { configured: false } }));
    await tick(2000);
    await until(async () => (await page.inputValue("#tracker-url")) === "https://typed.example", "the saved tracker");
    await expectText(page, "#cloud-key-state", "no key set");
  });

  test("device approval opens the hub's page with the code; a failure is prefixed", async () => {
    const { page, harness, tick } = t;
    await harness.always("get_status", status({ node: { ...HOSTING, enrollment: PENDING } }));
    await tick(2000);
    await expectHidden(page, "#enroll-open", false);
    await harness.script("open_approval_page", [{ ok: null }, { error: "no default browser" }]);
    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Cloud API key, tracker & engine…" }).click();
    await page.click("#enroll-open");
    const calls = await calledTimes(harness, "open_approval_page", 1);
    assert.deepEqual(calls[0].args, { url: "https://hub.example/verify?code=AB%20CD%2F12" });
    // A poll on its way when the failure shows draws its status and leaves
    // the failure standing.
    await harness.script("get_status", [{ hold: true, ok: status({ version: "0.2.7", node: { ...HOSTING, enrollment: PENDING } }) }]);
    await tick(2000);
    await handled(page, harness, "get_status", 1);
    await page.click("#enroll-open");
    await expectText(page, "#error-banner", "approval page failed to open: no default browser");
    await harness.release("get_status");
    await expectText(page, "#foot-version", "v0.2.7 ");
    assert.equal(await page.textContent("#error-banner"), "approval page failed to open: no default browser");
  });

  test("the family pairing probe", async () => {
    const { page, harness, tick } = t;
    await page.click("#help-menu-btn");
    await page.getByRole("menuitem", { name: "Diagnostics & local API…" }).click();
    await page.click("#family-probe");
    await expectText(page, "#family-probe-line", "family pairing: hosting is off");
    assert.equal((await harness.calls("family_probe")).length, 0);

    await harness.always("get_status", status({ node: HOSTING }));
    await tick(2000);
    await expectText(page, "#hosting-word", "ON");
    const cases = [
      [{ hold: true, ok: { opened: true, peer_id: "12D3KooWPeerIdentifierLong", backend: "cpu", batch_window_max: 8, session_id: "s-1",
        pairing: "agreed", pairing_window: 16, pairing_accepted: 15, pairing_divergence: 15, pairing_detail: "greedy" } },
      "family pairing: OPENED with 12D3KooWPeerIden… — cpu, batch window 8 (presented lease accepted; session s-1) — pairing: agreed (15/16, divergence at 15) [greedy]"],
      [{ ok: { opened: true } }, "family pairing: OPENED with ?… — ?, batch window ? (presented lease accepted; session )"],
      [{ ok: { probed: false, opened: false, reason: "no_presentable_lease" } }, "family pairing: no_presentable_lease"],
      [{ ok: { opened: false, reason: "dial_failed", detail: "timeout" } }, "family pairing: dial_failed — timeout"],
      [{ ok: { opened: false } }, "family pairing: failed"],
      [{ error: "the lease was refused" }, "family pairing: error — the lease was refused"],
    ];
    for (const [answer, line] of cases) {
      await harness.script("family_probe", [answer]);
      await page.click("#family-probe");
      if (answer.hold) {
        await expectText(page, "#family-probe-line", "family pairing: opening a session (challenge + lease + dial)…");
        await harness.release("family_probe");
      }
      await expectText(page, "#family-probe-line", line);
    }
  });
});

describe("refused settings", () => {
  const t = usePage({ before: holdModelAndCensusPolls });

  test("a refused save shows its refusal, and the next poll shows the value in force in its fields again", async () => {
    const { page, harness, tick } = t;
    await page.click("#settings-menu-btn");
    await page.getByRole("menuitem", { name: "Cloud API key, tracker & engine…" }).click();
    const tracker = await until(() => page.inputValue("#tracker-url"), "the tracker in force");
    // A key in force, saved as a user saves one.
    await page.selectOption("#cloud-provider", "openrouter");
    await page.fill("#cloud-key", "sk-or-in-force");
    await page.click("#save-cloud-key");
    await expectText(page, "#cloud-key-state", "openrouter key set ✓");
    const inForce = { "#tracker-url": tracker, "#cloud-provider": "openrouter", "#cloud-key": "" };
    const fields = async () => Object.fromEntries(await Promise.all(Object.keys(inForce).map(async (f) => [f, await page.inputValue(f)])));

    const cases = [
      { name: "tracker", typed: { "#tracker-url": "http://203.0.113.7:8080" }, save: "#save-tracker",
        refusal: "tracker URL must use https (plain http only on this machine)" },
      { name: "cloud key", typed: { "#cloud-provider": "deepseek", "#cloud-key": "k".repeat(401) }, save: "#save-cloud-key",
        refusal: "key must be 1..=400 characters" },
    ];
    for (const c of cases) {
      for (const [field, value] of Object.entries(c.typed)) {
        if (field === "#cloud-provider") await page.selectOption(field, value);
        else await page.fill(field, value);
      }
      await page.click(c.save);
      await expectText(page, "#error-banner", c.refusal);
      // The timer's next poll begins after the refusal: it clears the banner
      // and shows the values in force.
      await tick(2000);
      await expectHidden(page, "#error-banner", true);
      let seen;
      try {
        await until(async () => isDeepStrictEqual(seen = await fields(), inForce), `${c.name}: the values in force`);
      } catch {
        assert.deepEqual(seen, inForce, c.name);
      }
    }
  });
});

// Each case holds one poll's answer while a later poll of the same kind
// answers; the older answer then arrives, after every other, and is not
// drawn. What a case shows for the newer answer is not what the page shows
// as loaded.
const ROW = { profile_id: PROFILE, quantization: "Q8_0", is_cloud: false, selected: true, downloaded: null, recommended: true,
  fit: "ram_only", hw: null, census_chip: "", peers: null };
const cpu = (percent) => ({ process_tree_cpu_percent: percent, system_ram_used_percent: null,
  process_tree_working_set_bytes: null, gpu_utilization_percent: null, gpu_vram_used_bytes: null });
const OUT_OF_ORDER = [
  { name: "status", command: "get_status", every: 2000, older: status({ version: "0.2.43" }),
    newer: status({ version: "0.2.44" }), shown: ["#foot-version", "v0.2.44 "] },
  { name: "model list", command: "list_models", every: 15000, older: [{ ...ROW, display_name: "Older" }],
    newer: [{ ...ROW, display_name: "Newer" }], shown: ["#model-name-line", "Newer · Q8_0"] },
  { name: "census", command: "census", every: 30000, older: { peers_online: 5, counts: {} },
    newer: { peers_online: 1, counts: {} }, shown: ["#census-strip", "peers online: 1 · 0 hosted profiles"] },
  { name: "resource sample", command: "resource_sample", every: 1000, older: cpu(50), newer: cpu(7.5),
    shown: ["#val-cpu", "7.5%"] },
  // The newer roster is not the empty one the page shows as loaded, so the
  // wait for it passes only once it is drawn.
  { name: "peer lookup", command: "lookup_peers", every: 2000,
    older: [{ peer_id: "12D3KooWOlderPeerIdentifier", capacity_class: "", nat_path: "direct" }],
    newer: [{ peer_id: "12D3KooWNewerPeerIdentifier", capacity_class: "gpu_mid", nat_path: "relay (circuit)" }],
    shown: ["#peer-rows", "12D3KooWNewerPeerIdent…gpu_midrelay (circuit)"] },
];

describe("answers that arrive out of order", () => {
  const t = usePage({ before: ({ harness }) => harness.always("get_status", status({ profile_id: PROFILE, node: HOSTING })) });

  for (const c of OUT_OF_ORDER) {
    test(`an older ${c.name} answer is not drawn over a newer one`, async () => {
      const { page, harness, tick } = t;
      await expectText(page, "#conn-note", "live");
      for (const command of ["census", "list_models", "lookup_peers"]) await handled(page, harness, command);
      await harness.script(c.command, [{ hold: true, ok: c.older }, { ok: c.newer }], true);
      await tick(c.every);
      await handled(page, harness, c.command, 1);
      await tick(c.every);
      await expectText(page, ...c.shown);
      await handled(page, harness, c.command, 1);
      await harness.release(c.command);
      await handled(page, harness, c.command);
      assert.equal(await page.textContent(c.shown[0]), c.shown[1]);
    });
  }
});

describe("the peer roster while hosting", () => {
  const t = usePage({
    before: async (ctx) => {
      await holdModelAndCensusPolls(ctx);
      await ctx.harness.always("get_status", status({ profile_id: PROFILE, node: HOSTING }));
      await ctx.harness.script("lookup_peers", [
      { ok: [] },
      { ok: [{ peer_id: "12D3KooWAbcdefghijklmnopqrstuvwxyz", capacity_class: "", nat_path: "relay (circuit)" },
        { peer_id: "12D3KooWZyx", capacity_class: "gpu_mid", nat_path: "direct" }] },
      { error: "network: connection refused" },
      { ok: [] },
    ]);
    },
  });

  test("each status poll asks for the peers; a failure marks the tracker chip and keeps the rows", async () => {
    const { page, tick } = t;
    await expectText(page, "#peer-rows", "registered — no other exact-profile peers seen yet");
    await tick(2000);
    await until(async () => (await page.locator("#peer-rows tr").count()) === 2, "two peer rows");
    const cells = await page.locator("#peer-rows td").allTextContents();
    assert.deepEqual(cells, ["12D3KooWAbcdefghijklmn…", "unclassified", "relay (circuit)", "12D3KooWZyx…", "gpu_mid", "direct"]);
    await tick(2000);
    await until(() => page.locator("#chip-tracker").evaluate((e) => e.classList.contains("active")), "the tracker chip");
    assert.equal(await page.locator("#peer-rows tr").count(), 2);
    await tick(2000);
    await expectText(page, "#peer-rows", "registered — no other exact-profile peers seen yet");
    assert.equal(await page.locator("#chip-tracker").evaluate((e) => e.classList.contains("active")), false);
  });
});

describe("census", () => {
  const t = usePage();

  test("follows the hub's statistics, reads n/a after a failure, and asks for the models after each poll", async () => {
    const { page, harness, tick } = t;
    // The hub starts with nobody hosting.
    await expectText(page, "#census-strip", "peers online: 0 · 0 hosted profiles");
    await expectText(page, "#census-rows", "no profiles are being hosted right now — yours can be the first.");
    await calledTimes(harness, "list_models", 2);

    const cases = [
      [{ peersOnline: 5, models: [{ profileId: "cvn1:b", peers: 3 }, { profileId: "cvn1:a", peers: 0 }, { profileId: "cvn1:c", peers: 1 }] },
        "peers online: 5 · 3 hosted profiles", "5 peers online across 3 hosted profiles — public tracker stats, 30 s refresh.",
        [["cvn1:a", "first peer"], ["cvn1:b", "3 peers"], ["cvn1:c", "1 peer"]]],
      [{ peersOnline: 1, models: [{ profileId: "cvn1:a", peers: 1 }] },
        "peers online: 1 · 1 hosted profile", "1 peers online across 1 hosted profile — public tracker stats, 30 s refresh.",
        [["cvn1:a", "1 peer"]]],
      [null, "peers online: census n/a",
        "census n/a — the tracker stats poll failed (or has not completed yet); no stale counts are shown.", [["census n/a"]]],
    ];
    let polls = 2;
    for (const [stats, strip, total, rows] of cases) {
      await harness.hubAnswers("/api/v1/stats", stats ? 200 : 503, stats ?? { error: { code: "down", message: "", retryable: true } });
      await tick(30000);
      polls += 3;  // the census's own model poll and two of the 15 s one
      await expectText(page, "#census-strip", strip);
      assert.equal(await page.textContent("#census-total"), total);
      const seen = await page.locator("#census-rows tr").evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
      assert.deepEqual(seen, rows);
      await calledTimes(harness, "list_models", polls);
    }
  });
});

describe("resource meters", () => {
  const t = usePage({ before: holdModelAndCensusPolls });

  test("render each sample and keep the last values when a poll fails", async () => {
    const { page, harness, tick } = t;
    const nulls = { process_tree_cpu_percent: null, system_ram_used_percent: null, process_tree_working_set_bytes: null,
      gpu_utilization_percent: null, gpu_vram_used_bytes: null, system_ram_used_bytes: null, system_ram_total_bytes: null };
    const cases = [
      [{ ...nulls, process_tree_cpu_percent: 5.24, system_ram_used_percent: 42.4, process_tree_working_set_bytes: 1.5e9,
        gpu_utilization_percent: 100, gpu_vram_used_bytes: 2.5e8 },
      ["5.2%", "42% · ours 1.5 GB", "100% · 250 MB VRAM"], ["5.24%", "42.4%", "100%"]],
      [{ ...nulls, process_tree_cpu_percent: 150, process_tree_working_set_bytes: 999999, gpu_vram_used_bytes: 3e6 },
        ["150%", "ours 999999 B", "3 MB VRAM"], ["100%", "0%", "0%"]],
      [nulls, ["n/a", "n/a", "n/a"], ["0%", "0%", "0%"]],
      [{ ...nulls, system_ram_used_percent: 9.96 }, ["n/a", "10.0%", "n/a"], ["0%", "9.96%", "0%"]],
    ];
    const read = () => page.evaluate(() => [
      ["val-cpu", "val-ram", "val-gpu"].map((id) => document.getElementById(id).textContent),
      ["bar-cpu", "bar-ram", "bar-gpu"].map((id) => document.getElementById(id).style.width),
    ]);
    for (const [sample, texts, widths] of cases) {
      await harness.script("resource_sample", [{ ok: sample }], true);
      let seen;
      try {
        // A poll already under way when the answer was scripted may still
        // bring the machine's own sample, so the clock moves on until a poll
        // with the scripted answer has been rendered.
        await until(async () => {
          await tick(1000);
          return isDeepStrictEqual(seen = await read(), [texts, widths]);
        }, texts.join(" | "));
      } catch {
        assert.deepEqual(seen, [texts, widths]);
      }
    }
    await harness.script("resource_sample", [{ error: "poisoned lock: another task failed inside" }], true);
    const before = (await harness.calls("resource_sample")).length;
    await tick(1000);
    await calledTimes(harness, "resource_sample", before + 1);
    assert.deepEqual(await read(), [["n/a", "10.0%", "n/a"], ["0%", "9.96%", "0%"]]);
  });
});

describe("the page at rest", () => {
  const SAMPLE = { process_tree_cpu_percent: 5, system_ram_used_percent: 42.4, process_tree_working_set_bytes: 1.5e9,
    gpu_utilization_percent: null, gpu_vram_used_bytes: null, system_ram_used_bytes: 6.8e9, system_ram_total_bytes: 1.6e10 };
  const PEERS = [{ peer_id: "12D3KooWAbcdefghijklmnopqrstuvwxyz", capacity_class: "gpu_mid", nat_path: "direct" }];
  const t = usePage({
    before: async (ctx) => {
      await holdModelAndCensusPolls(ctx);
      await ctx.harness.always("get_status", status({
        profile_id: PROFILE, node: { ...HOSTING, standing: { grade: "A", served_tokens_decayed: 1234 } },
      }));
      await ctx.harness.always("lookup_peers", PEERS);
      await ctx.harness.always("resource_sample", SAMPLE);
    },
  });

  // Every change of the page costs the window a repaint.
  test("polls that bring what the page shows change nothing", async () => {
    const { page, harness, tick } = t;
    await expectText(page, "#val-cpu", "5.0%");
    // The table holds one row before the lookup too (its placeholder), so
    // the wait is for the peer's own cells.
    const peerCells = [PEERS[0].peer_id.slice(0, 22) + "…", PEERS[0].capacity_class, PEERS[0].nat_path];
    await until(async () => isDeepStrictEqual(await page.locator("#peer-rows td").allTextContents(), peerCells), "the peer row");
    await page.evaluate(() => {
      window.changes = [];
      new MutationObserver((records) => {
        for (const r of records) window.changes.push(`${r.type} ${r.target.id || r.target.parentElement?.id} ${r.attributeName ?? ""}`);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["style"] });
    });
    let polls = (await harness.calls("lookup_peers")).length;
    for (let i = 0; i < 4; i++) {
      await tick(2000);
      await calledTimes(harness, "lookup_peers", ++polls);
    }
    // The answers of the last polls are drawn before the next sample shows.
    await harness.always("resource_sample", { ...SAMPLE, process_tree_cpu_percent: 5.1 });
    await until(async () => {
      await tick(1000);
      return (await page.textContent("#val-cpu")) === "5.1%";
    }, "the next sample");
    assert.deepEqual(await page.evaluate(() => window.changes), ["childList val-cpu "]);
  });
});

describe("a meter's fill", () => {
  const t = usePage();

  // A glide repaints the window in every frame for 0.2 s; it runs only over
  // a distance that shows as one, and a move under a pixel waits until later
  // ones add up to a pixel.
  test("glides only over a visible distance", async () => {
    const { page, harness, tick } = t;
    const barPixels = await page.evaluate(() => document.getElementById("bar-cpu").parentElement.clientWidth * devicePixelRatio);
    const fill = () => page.evaluate(() => {
      const node = document.getElementById("bar-cpu");
      return [Number.parseFloat(node.style.width || "0").toFixed(3), getComputedStyle(node).transitionDuration];
    });
    // Shows the sample with this processor figure; the memory figure tells
    // its rendering from the one before.
    let samples = 0;
    const show = async (cpu) => {
      const ram = 50 + samples++;
      await harness.always("resource_sample", { process_tree_cpu_percent: cpu, system_ram_used_percent: ram,
        process_tree_working_set_bytes: null, gpu_utilization_percent: null, gpu_vram_used_bytes: null });
      await until(async () => {
        await tick(1000);
        return (await page.textContent("#val-ram")) === `${ram}%`;
      }, `the sample with ${cpu}% processor use`);
    };
    let sampled = 5;
    await show(sampled);
    // Samples that move the meter by so many device pixels, each from the
    // one before: [pixels, whether the fill follows, its glide].
    const moves = [[0.5, false], [0.6, true, "0s"], [5, true, "0s"], [60, true, "0.2s"], [-11, true, "0s"], [0.4, false]];
    for (const [pixels, follows, glide] of moves) {
      sampled += (pixels / barPixels) * 100;
      const before = await fill();
      await show(sampled);
      assert.deepEqual(await fill(), follows ? [sampled.toFixed(3), glide] : before, `a move of ${pixels} pixels`);
    }
  });
});
