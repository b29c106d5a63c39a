#pragma once
// The script the bridge injects at document start, before the page's own
// script. It defines window.corvandel (frozen, not writable, not
// configurable) and the event entry the shell calls. Answers come back as
// JSON text {"ok": <answer>} or {"error": "<text>"}, so the answer's member
// order survives the trip.

#include <string_view>

namespace cvn::desktop::window {

inline constexpr std::string_view bridge_handler_name = "corvandel";
inline constexpr std::string_view bridge_event_entry = "__corvandelEvent";

inline constexpr std::string_view bridge_script = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corvandel;
  if (!channel) return;
  const post = (message) => channel.postMessage(message).then((text) => {
    const answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.ok;
  });
  const listeners = new Map();
  const invoke = (command, args) => {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = { kind: "invoke", command: String(command), bytes: true };
      } else {
        message = { kind: "invoke", command: String(command), args: JSON.stringify(args === undefined ? {} : args) };
      }
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message);
  };
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => handler(e);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { listeners.get(name).delete(entry); });
  };
  const close = () => post({ kind: "close" });
  Object.defineProperty(window, "corvandel", {
    value: Object.freeze({ invoke, listen, close }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "__corvandelEvent", {
    value: (event, payloadText) => {
      const set = listeners.get(event);
      if (!set) return;
      const payload = JSON.parse(payloadText);
      for (const entry of Array.from(set)) {
        try { entry({ event, payload }); } catch (e) { console.error(e); }
      }
    },
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

}  // namespace cvn::desktop::window
