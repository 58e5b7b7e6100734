// The application as `dumvel` runs it, plus a control channel for the smoke tests: one JSON
// request per line on standard input, one answer per line on standard output.
//   {"id", "op": "js", "window", "body", "world"?}  runs an async function body in the page
//   {"id", "op": "window", "window"}                 title, visibility and address
//   {"id", "op": "close", "window"}                  what the window manager's close button does
//   {"id", "op": "dialogs"} / {"id", "op": "respond", "response": "ok"|"cancel"}
//   {"id", "op": "await_dialog"}                     the dialogs, once at least one is shown
//   {"id", "op": "await_load", "window", "uri"}      once the window has finished loading `uri`
//   {"id", "op": "await_gone", "window"}             once the window is no more
// Test commands join the table: test_open_window, test_emit, test_async_echo, test_allow_file.
// For the render tests the court hosts and the render time limits come from the environment:
//   DUMVEL_TEST_MAGISTRATE_HOST, DUMVEL_TEST_MOS_GORSUD_HOST, DUMVEL_TEST_KAD_ARBITR_HOST,
//   DUMVEL_TEST_RENDER_TIMEOUT_MS; the system credential store's bound from
//   DUMVEL_TEST_KEYRING_TIMEOUT_MS.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "framework/json.hpp"
#include "framework/process.hpp"
#include "lib/run.hpp"
#include "sync/render_fetch.hpp"
#include "sync/site.hpp"

namespace {

using framework::Json;

// Held for a whole line, so that two answers can't interleave on standard output whichever threads
// write them.
std::mutex out_mutex;

// With indent -1, and with line breaks inside strings escaped, an answer takes exactly one line.
// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw. std::endl flushes, so a test reading the pipe gets the answer without waiting for a
// buffer to fill.
void write_line(const Json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

void answer(const Json& id, bool ok, Json value) { write_line(Json{{"id", id}, {ok ? "ok" : "err", std::move(value)}}); }

// Matches `label` against the widget name. Hidden top-level windows are in the list too, which
// lets the "window" request report a window as not visible. The list's cells are ours to free, but
// the windows in it are only borrowed. If two windows share a name, the later one in the list is
// returned.
GtkWindow* find_window(const std::string& label) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (label == gtk_widget_get_name(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// Null both when the window is missing and when its direct child is something other than a web
// view.
WebKitWebView* find_view(const std::string& label) {
  GtkWindow* w = find_window(label);
  if (w == nullptr) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

std::vector<GtkMessageDialog*> message_dialogs() {
  std::vector<GtkMessageDialog*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      out.push_back(GTK_MESSAGE_DIALOG(l->data));
  }
  g_list_free(all);
  return out;
}

Json dialogs_json() {
  Json list = Json::array();
  for (auto* d : message_dialogs()) {
    // g_object_get hands out a copy of the text, which is freed below; the title stays the
    // window's own and must not be freed.
    gchar* text = nullptr;
    g_object_get(d, "text", &text, nullptr);
    const char* title = gtk_window_get_title(GTK_WINDOW(d));
    list.push_back(Json{{"title", title != nullptr ? title : ""}, {"text", text != nullptr ? text : ""}});
    g_free(text);
  }
  return list;
}

// Requests answered once what they wait for holds: checked when they come in and again
// after each event that can change it (a page load, a window mapped or destroyed). Loop
// thread only.
struct Awaiting {
  Json id;
  std::function<std::optional<Json>()> holds;  // the answer, once it holds
};
std::vector<Awaiting> awaiting;
// True from the moment a pass is queued until it starts; see queue_recheck.
bool recheck_queued = false;

// The flag is cleared first, so a change caused during this pass can queue another. The list is
// moved out before the loop because unmet requests are pushed back onto `awaiting`, which would
// invalidate the iteration if it walked that same vector. Requests still unmet keep their order.
void recheck() {
  recheck_queued = false;
  for (auto& a : std::exchange(awaiting, {})) {
    if (auto value = a.holds())
      answer(a.id, true, *value);
    else
      awaiting.push_back(std::move(a));
  }
}

// After the emission, so the widget's own handlers have run.
void queue_recheck() {
  // A burst of events shares one pass: the first sets the flag and adds the idle source, and the
  // rest return here until recheck() clears it.
  if (std::exchange(recheck_queued, true)) return;
  g_idle_add(
      [](gpointer) -> gboolean {
        recheck();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

gboolean on_change(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  queue_recheck();
  // TRUE keeps the emission hook installed; FALSE would remove it after the first event.
  return TRUE;
}

// The hooks are installed once, by the static's initialiser, on the first call. The condition is
// then tested at once, since it may already hold and no further event would come to trigger a
// recheck. Everything runs on the loop thread, so nothing can change between a failed test and the
// push onto `awaiting`.
void await(const Json& id, std::function<std::optional<Json>()> holds) {
  static const bool hooked = [] {
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_change, nullptr, nullptr);
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_change, nullptr, nullptr);
    return true;
  }();
  (void)hooked;
  if (auto value = holds()) return answer(id, true, *value);
  awaiting.push_back({id, std::move(holds)});
}

// A window's end is seen on the window itself: "destroy" takes no emission hooks.
void watch_end(GtkWindow* w) {
  // gone() calls this at each recheck, so the window carries a mark; without it, every pass would
  // connect one more handler. Only the mark's being non-null matters, not its value.
  if (g_object_get_data(G_OBJECT(w), "driver-watched") != nullptr) return;
  g_object_set_data(G_OBJECT(w), "driver-watched", w);
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { queue_recheck(); }), nullptr);
}

// The address is compared as an exact string, so a request must spell it as the view reports it. A
// view that is idle on another address keeps the request waiting.
std::optional<Json> loaded(const std::string& label, const std::string& uri) {
  WebKitWebView* view = find_view(label);
  if (view == nullptr || webkit_web_view_is_loading(view)) return std::nullopt;
  const char* at = webkit_web_view_get_uri(view);
  if (at == nullptr || uri != at) return std::nullopt;
  return Json(at);
}

// An engaged optional holding JSON null means "gone", while nullopt means "still there". A label
// that never had a window is therefore answered at once.
std::optional<Json> gone(const std::string& label) {
  GtkWindow* w = find_window(label);
  if (w == nullptr) return Json(nullptr);
  watch_end(w);
  return std::nullopt;
}

std::optional<Json> dialogs_shown() {
  Json list = dialogs_json();
  if (list.empty()) return std::nullopt;
  return list;
}

void run_js(const Json& id, const Json& request) {
  WebKitWebView* view = find_view(request.value("window", "main"));
  if (view == nullptr) return answer(id, false, "no window");
  std::string body = request.value("body", "");
  std::string world = request.contains("world") && request["world"].is_string() ? request["world"].get<std::string>() : "";
  // The id has to outlive this call, so a heap copy travels as the callback's user data, and the
  // unique_ptr there frees it on each path. The script's answer comes later from the loop, so
  // other requests may be answered first; the id tells the answers apart.
  auto* held = new Json(id);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Json> id(static_cast<Json*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // No value means that the script threw or its promise was rejected; the message goes back
        // under "err".
        if (value == nullptr) {
          answer(*id, false, error != nullptr ? error->message : "script failed");
          g_clear_error(&error);
          return;
        }
        // Undefined and null both answer as JSON null, as does a value that has no JSON form.
        Json out(nullptr);
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text != nullptr) out = Json::parse(text, nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        answer(*id, true, out);
      },
      held);
}

// Runs on the loop thread, where GTK and WebKit may be used. A request without "window" means
// "main".
void handle(const Json& request) {
  const Json id = request.value("id", Json(nullptr));
  const std::string op = request.value("op", "");
  const std::string label = request.value("window", "main");
  if (op == "js") return run_js(id, request);
  if (op == "window") {
    GtkWindow* w = find_window(label);
    WebKitWebView* view = find_view(label);
    if (w == nullptr) return answer(id, false, "no window");
    const char* title = gtk_window_get_title(w);
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    return answer(id, true,
                  Json{{"title", title != nullptr ? title : ""},
                       {"visible", gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE},
                       {"uri", uri != nullptr ? uri : ""}});
  }
  if (op == "close") {
    GtkWindow* w = find_window(label);
    if (w == nullptr) return answer(id, false, "no window");
    // GTK delivers the delete event from a later turn of the loop, so this answer says only that
    // the close was asked for. The program may still refuse it or hide the window instead.
    gtk_window_close(w);
    return answer(id, true, nullptr);
  }
  if (op == "dialogs") return answer(id, true, dialogs_json());
  if (op == "await_dialog") return await(id, dialogs_shown);
  if (op == "await_load") {
    const std::string uri = request.value("uri", "");
    // Captured by value: the closure may wait in `awaiting` long after the request has been
    // deleted.
    return await(id, [label, uri] { return loaded(label, uri); });
  }
  if (op == "await_gone") return await(id, [label] { return gone(label); });
  if (op == "respond") {
    auto dialogs = message_dialogs();
    if (dialogs.empty()) return answer(id, false, "no dialog");
    // Answers the first visible dialog in the list. A response other than "ok" counts as cancel.
    gtk_dialog_response(GTK_DIALOG(dialogs.front()),
                        request.value("response", "ok") == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    return answer(id, true, nullptr);
  }
  answer(id, false, "unknown op " + op);
}

// Has a thread of its own because getline blocks. It touches no widget: each parsed request is
// handed to the loop thread as an idle source. A line that isn't JSON is skipped without an
// answer, and the thread ends when standard input closes.
void read_control() {
  std::string line;
  while (std::getline(std::cin, line)) {
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded()) continue;
    // Default priority, above the usual idle one, keeps requests from waiting behind redraws. The
    // destroy notifier frees the request after its single run, or if the source is removed before
    // that.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          handle(*static_cast<Json*>(data));
          return G_SOURCE_REMOVE;
        },
        new Json(std::move(request)), [](gpointer data) { delete static_cast<Json*>(data); });
  }
}

// Bytes and non-object payloads yield a shared empty object, so commands can read fields with
// defaults. Otherwise the reference points into `inv` and is valid only as long as that is.
const Json& payload_object(const framework::Invocation& inv) {
  static const Json empty = Json::object();
  const Json* p = framework::payload_json(inv.payload);
  return p != nullptr && p->is_object() ? *p : empty;
}

void add_test_commands(framework::CommandTable& table) {
  table.add({"test_open_window", framework::RunOn::loop, [](framework::App& app, framework::Invocation& inv) {
               const Json& a = payload_object(inv);
               framework::WindowConfig c;
               c.label = a.value("label", "");
               c.url = a.value("url", "");
               c.visible = a.value("visible", true);
               c.data_directory = a.value("dataDirectory", "");
               c.init_script = a.value("initScript", "");
               if (a.contains("acceptCertificateErrorsFor")) {
                 auto hosts = a["acceptCertificateErrorsFor"].get<std::vector<std::string>>();
                 // The host list is copied into the closure, which the window's configuration
                 // carries beyond the payload it came from.
                 c.accept_certificate_errors_for = [hosts](const std::string& host) {
                   return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
                 };
               }
               auto made = app.create_window(c);
               if (made)
                 inv.reply.resolve(Json(nullptr));
               else
                 inv.reply.reject(Json(made.error()));
             }});
  table.add({"test_emit", framework::RunOn::loop, [](framework::App& app, framework::Invocation& inv) {
               const Json& a = payload_object(inv);
               inv.reply.resolve(Json(app.emit_to(a.value("window", "main"), a.value("event", ""),
                                                  a.contains("payload") ? a["payload"] : Json(nullptr))));
             }});
  // Registered for the pool, unlike the other test commands, and reports which kind of thread it
  // ran on so that a test can check it.
  table.add({"test_async_echo", framework::RunOn::pool, [](framework::App& app, framework::Invocation& inv) {
               inv.reply.resolve(Json{{"onLoopThread", app.on_loop_thread()}, {"args", payload_object(inv)}});
             }});
  // Adds a file to the asset scope; answers its "asset:" address.
  table.add({"test_allow_file", framework::RunOn::loop, [](framework::App& app, framework::Invocation& inv) {
               const std::string path = payload_object(inv).value("path", "");
               if (auto added = app.asset_scope().allow_file(path); !added) {
                 inv.reply.reject(Json(added.error()));
                 return;
               }
               inv.reply.resolve(Json(framework::file_address(path)));
             }});
}

}  // namespace

void court_settings_from_env() {
  auto value = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  // Starts from the current hosts, so a variable that isn't set leaves its host unchanged.
  auto hosts = dumvel::sync::site::hosts();
  if (auto h = value("DUMVEL_TEST_MAGISTRATE_HOST")) hosts.magistrate = *h;
  if (auto h = value("DUMVEL_TEST_MOS_GORSUD_HOST")) hosts.mos_gorsud = *h;
  if (auto h = value("DUMVEL_TEST_KAD_ARBITR_HOST")) hosts.kad_arbitr = *h;
  dumvel::sync::site::set_hosts(hosts);
  if (auto ms = value("DUMVEL_TEST_RENDER_TIMEOUT_MS")) {
    // One value serves for all three limits: "1500" sets each to 1500 ms.
    const std::chrono::milliseconds limit(std::stoll(*ms));
    dumvel::sync::render_fetch::set_time_limits({limit, limit, limit});
  }
}

int main(int argc, char** argv) {
  // Set before the reader thread starts, since changing the environment while another thread reads
  // it is a data race, and before WebKit can look at it.
  if (setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1) != 0) return 1;
  framework::remember_command_line(argc, argv);
  court_settings_from_env();
  // Detached because it may sit in getline until the process ends, so a join could hang. Requests
  // that arrive before the loop runs wait in the default main context.
  std::thread(read_control).detach();
  dumvel::RunOptions options;
  options.extend_commands = add_test_commands;
  // Unset or empty keeps the default bound; "3000" makes it 3 s.
  if (const char* ms = std::getenv("DUMVEL_TEST_KEYRING_TIMEOUT_MS"); ms != nullptr && *ms != '\0')
    options.keyring_timeout = std::chrono::milliseconds(std::stoll(ms));
  framework::exit_process(dumvel::run(options));
}
