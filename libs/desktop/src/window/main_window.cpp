/*
 * Hosts the page in a GTK window holding a WebKit view, serves it from its own URI scheme, and
 * injects the bridge script so the page and the dispatcher can talk. A page call enters through
 * on_script_message into impl::on_message, is checked member by member, then goes to the
 * dispatcher; its answer returns from an executor thread through post_to_main and is handed back
 * to the page as an envelope. Events go the other way: emit_event posts to the main thread,
 * on_event holds them until the load finishes, and deliver calls the page's event entry. The impl
 * holds all shared state and is kept alive by the shared pointers that posted work captures. Calls
 * that arrive before set_dispatcher are answered as unknown commands.
 */
#include "cvn/desktop/window/main_window.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <deque>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/page_asset.hpp"
#include "cvn/types/json_writer.hpp"
#include "window/bridge_script.hpp"
#include "window/gtk_seam.hpp"

namespace cvn::desktop::window {
namespace {

// Events held while the page loads; beyond this the oldest are dropped.
constexpr std::size_t max_queued_events = 1024;
// Longest command name and argument text a bridge message may carry.
constexpr std::size_t max_command_name_bytes = 64;
// 8 MiB, that is 8,388,608 bytes, counted on the UTF-8 text that JSC returns for the args member.
constexpr std::size_t max_args_bytes = 8 * 1024 * 1024;

// Frees strings that JSC hands over, such as the result of jsc_value_to_string.
struct g_free_deleter {
  void operator()(char* p) const noexcept { g_free(p); }
};
using g_string = std::unique_ptr<char, g_free_deleter>;

// Drops one GObject reference when the owning g_ref goes out of scope.
struct g_object_deleter {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
// Holds the reference that a JSC or GIO call returns, so that every early return releases it.
template <class T>
using g_ref = std::unique_ptr<T, g_object_deleter>;

// A string member of a message object, or nothing when absent or another kind.
std::optional<std::string> string_member(JSCValue* object, const char* name) {
  // An absent member fails jsc_value_is_string just as a number or an object does, so both give
  // nothing.
  g_ref<JSCValue> v(jsc_value_object_get_property(object, name));
  if (!v || !jsc_value_is_string(v.get())) return std::nullopt;
  g_string text(jsc_value_to_string(v.get()));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

// True only for a real boolean true: {bytes: "yes"} or {bytes: 1} counts as false, and the message
// is then read as carrying args text.
bool bool_member(JSCValue* object, const char* name) {
  g_ref<JSCValue> v(jsc_value_object_get_property(object, name));
  return v && jsc_value_is_boolean(v.get()) && jsc_value_to_boolean(v.get());
}

// answer_json goes in verbatim and must already be JSON text: "null" gives {"ok":null}. Error
// text, by contrast, is written as a JSON string.
std::string ok_envelope(const std::string& answer_json) { return "{\"ok\":" + answer_json + "}"; }
std::string error_envelope(std::string_view text) {
  std::string out = "{\"error\":";
  append_json_string(out, text);
  out += "}";
  return out;
}

}  // namespace

// Signal handlers get a raw pointer to the impl, while dispatch callbacks and posted work hold
// shared_from_this or impl_ so it outlives a pending answer.
struct main_window::impl : std::enable_shared_from_this<main_window::impl> {
  explicit impl(link_opener o) : opener(std::move(o)) {}

  link_opener opener;
  GtkWidget* window = nullptr;          // owned by GTK; destroyed when closed
  WebKitWebView* view = nullptr;        // owned by `window`
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<dispatcher> commands;  // main thread only
  bool page_ready = false;               // main thread only
  bool iconified = false;                // main thread only
  std::deque<std::pair<std::string, std::string>> queued;  // main thread only

  // ---- Main thread ----

  void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
    g_ref<JSCValue> value(jsc_value_new_string(context, envelope.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }

  // One message from the page. Messages carry no origin of their own, so the
  // view's current address stands for it, and the shape is checked member by
  // member.
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(message);
    const char* uri = webkit_web_view_get_uri(view);
    // The view's current address is the only origin check available: a message sent while the view
    // shows any address that is_page_navigation rejects is refused.
    if (!uri || !is_page_navigation(uri) || !jsc_value_is_object(message)) {
      answer(reply, context, error_envelope("refused: not a message of the page"));
      return;
    }
    const auto kind = string_member(message, "kind");
    // The reply goes out before the window closes, because closing destroys the window and
    // on_destroy then clears view and window.
    if (kind == "close") {
      answer(reply, context, ok_envelope("null"));
      gtk_window_close(GTK_WINDOW(window));
      return;
    }
    const auto command = string_member(message, "command");
    // An invoke needs a command of 1 to 64 bytes. Any other kind, including a missing one, is
    // refused here.
    if (kind != "invoke" || !command || command->empty() || command->size() > max_command_name_bytes) {
      answer(reply, context, error_envelope("refused: malformed bridge message"));
      return;
    }
    command_args args;
    // The bridge script sets bytes:true for ArrayBuffer and typed-array arguments. That flag
    // selects an empty bytes_payload, and no args text is read.
    if (bool_member(message, "bytes")) {
      args = bytes_payload{};
    } else {
      auto text = string_member(message, "args");
      // A missing args string, or one over max_args_bytes, is refused before any dispatch.
      if (!text || text->size() > max_args_bytes) {
        answer(reply, context, error_envelope("refused: malformed bridge message"));
        return;
      }
      args = std::move(*text);
    }
    // Until set_dispatcher runs, every well-formed invoke gets the unknown-command answer.
    if (!commands) {
      answer(reply, context, error_envelope(command_not_found_text(*command)));
      return;
    }
    // The reply and its context stay referenced until the answer, which
    // comes back from an executor thread through the seam.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    // The extra references on reply and context are released once: by the posted answer, or right
    // below when dispatch reports the command unhandled.
    auto self = shared_from_this();
    const bool handled = commands->dispatch(*command, std::move(args), [self, reply, context](command_answer a) {
      // The envelope is built on the answering thread, so only a finished string crosses into
      // post_to_main.
      std::string envelope = a.ok ? ok_envelope(a.text) : error_envelope(a.text);
      post_to_main([self, reply, context, envelope = std::move(envelope)] {
        self->answer(reply, context, envelope);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
    if (!handled) {
      answer(reply, context, error_envelope(command_not_found_text(*command)));
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  }

  // Builds window.__corvandelEvent(name, payload), with both written as JSON string literals. The
  // entry then parses the payload itself. The result of the evaluation is not awaited.
  void deliver(const std::string& event, const std::string& payload_json) {
    std::string script = "window.";
    script.append(bridge_event_entry).append("(");
    append_json_string(script, event);
    script += ",";
    append_json_string(script, payload_json);
    script += ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // After on_destroy clears the view, events are dropped. While the page loads they are queued:
  // the 1025th event pushes out the oldest.
  void on_event(std::string event, std::string payload_json) {
    if (!view) return;
    if (page_ready) {
      deliver(event, payload_json);
      return;
    }
    if (queued.size() == max_queued_events) queued.pop_front();
    queued.emplace_back(std::move(event), std::move(payload_json));
  }

  // LOAD_STARTED clears readiness, so events during a reload wait too. FINISHED flushes them in
  // arrival order, after the document-start script has defined the entry.
  void on_load_changed(WebKitLoadEvent e) {
    if (e == WEBKIT_LOAD_STARTED) page_ready = false;
    if (e != WEBKIT_LOAD_FINISHED) return;
    page_ready = true;
    while (!queued.empty()) {
      auto [event, payload] = std::move(queued.front());
      queued.pop_front();
      deliver(event, payload);
    }
  }

  // Skipped while minimized or after destroy. Otherwise GDK is asked to focus the window with the
  // current time.
  void focus() {
    if (!window || iconified) return;
    GdkWindow* w = gtk_widget_get_window(window);
    if (w) gdk_window_focus(w, GDK_CURRENT_TIME);
  }
};

namespace {

using impl_t = main_window::impl;

// Answers each request for the page scheme from serve_asset, with an empty path when WebKit gives
// none. An unknown path finishes with NOT_FOUND. A known one finishes with status 200, its content
// type and its Content-Security-Policy header.
void serve_page_request(WebKitURISchemeRequest* request, gpointer) noexcept {
  try {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = serve_asset(path ? path : "");
    if (!asset) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    const auto size = static_cast<gint64>(asset->body.size());
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    // The stream holds its own reference to the bytes, so the local one is dropped at once.
    g_ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    g_ref<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (...) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page could not be served");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  }
}

// Always returns TRUE, telling WebKit a reply is given. When on_message throws, that reply is an
// error message instead of an envelope.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) noexcept {
  try {
    static_cast<impl_t*>(data)->on_message(message, reply);
  } catch (...) {
    try {
      webkit_script_message_reply_return_error_message(reply, "the shell failed to take the call");
    } catch (...) {
    }
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) noexcept {
  // New-window requests are refused, and so is any navigation whose address is_page_navigation
  // rejects. Every other decision falls through to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (!uri || !is_page_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default decision
}

// Returning null means no second view is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) noexcept {
  return TRUE;  // handled: no menu
}

// Exceptions stop here: none may cross the C signal emission.
void on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer data) noexcept {
  try {
    static_cast<impl_t*>(data)->on_load_changed(e);
  } catch (...) {
  }
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) noexcept {
  // Records whether the window is minimized, for focus(). Returning FALSE lets other handlers run.
  static_cast<impl_t*>(data)->iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// Clearing view and window turns later events and focus requests into no-ops. gtk_main_quit
// returns control to run_desktop_program.
void on_destroy(GtkWidget*, gpointer data) noexcept {
  auto* self = static_cast<impl_t*>(data);
  self->view = nullptr;
  self->window = nullptr;
  gtk_main_quit();
}

}  // namespace

result<std::shared_ptr<main_window>, window_errc> main_window::create(link_opener opener) {
  auto p = std::make_shared<impl>(std::move(opener));

  // An ephemeral context: the page keeps nothing on disk (no cookies, local
  // storage, databases or disk cache), so the web processes open no stores
  // at start. The view holds the context; this reference goes once it does.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // The web processes run inside WebKit's sandbox.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // One local page: no back-forward page cache and the smallest caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Page addresses are served by serve_page_request, and the scheme is registered as secure, like
  // https.
  webkit_web_context_register_uri_scheme(context, std::string(page_scheme).c_str(), serve_page_request, nullptr,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(page_scheme).c_str());

  p->content = webkit_user_content_manager_new();
  const std::string handler(bridge_handler_name);
  // On failure both local references are released before the error returns.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(p->content, handler.c_str(),
                                                                              nullptr)) {
    g_object_unref(p->content);
    g_object_unref(context);
    return unexpected(window_errc::bridge_not_registered);
  }
  // The signal detail names the handler, so only messages sent to the corvandel channel reach
  // on_script_message.
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(p->content, signal.c_str(), G_CALLBACK(on_script_message), p.get());
  const std::string script(bridge_script);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The content manager keeps the script. It runs in the top frame only, at document start, ahead
  // of the page's script.
  webkit_user_content_manager_add_script(p->content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // One small local page needs no GPU compositing; without it the web
  // process does not load a GL stack (about 70 MB resident with a software
  // renderer).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page plays no media, draws no 3D, keeps no storage and is never
  // navigated back to: what serves those stays off.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);

  // The view is built with the ephemeral context, the content manager and the settings.
  p->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         p->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  g_signal_connect(p->view, "decide-policy", G_CALLBACK(on_decide_policy), p.get());
  g_signal_connect(p->view, "create", G_CALLBACK(on_create), p.get());
  g_signal_connect(p->view, "context-menu", G_CALLBACK(on_context_menu), p.get());
  g_signal_connect(p->view, "load-changed", G_CALLBACK(on_load_changed), p.get());

  // The window contains the view, so destroying the window takes the view with it and fires
  // on_destroy.
  p->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(main_window_title);
  gtk_window_set_title(GTK_WINDOW(p->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(p->window), main_window_width_px, main_window_height_px);
  gtk_widget_set_name(p->window, std::string(main_window_label).c_str());
  gtk_container_add(GTK_CONTAINER(p->window), GTK_WIDGET(p->view));
  g_signal_connect(p->window, "window-state-event", G_CALLBACK(on_window_state), p.get());
  g_signal_connect(p->window, "destroy", G_CALLBACK(on_destroy), p.get());
  return std::shared_ptr<main_window>(new main_window(std::move(p)));
}

main_window::~main_window() = default;

// Meant for the main thread: commands is read there without a lock.
void main_window::set_dispatcher(std::shared_ptr<dispatcher> d) { impl_->commands = std::move(d); }

// Shows the window, then starts the load. Events emitted before the load finishes wait in the
// queue.
void main_window::load_page() {
  gtk_widget_show_all(impl_->window);
  webkit_web_view_load_uri(impl_->view, std::string(page_start_url).c_str());
}

// Callable from any thread, including the instance thread: the focus itself runs on the main
// thread.
void main_window::request_focus() {
  post_to_main([p = impl_] { p->focus(); });
}

void main_window::emit_event(std::string_view event, std::string payload_json) {
  // The event name is copied, because the string_view need not outlive the call.
  post_to_main([p = impl_, event = std::string(event), payload = std::move(payload_json)]() mutable {
    p->on_event(std::move(event), std::move(payload));
  });
}

// Runs on the caller's thread through the opener given to create; run_desktop_program builds that
// opener around the desktop's default URL handler.
result<void, link_error> main_window::open_url(const std::string& url) {
  return impl_->opener.open(url);
}

}  // namespace cvn::desktop::window
