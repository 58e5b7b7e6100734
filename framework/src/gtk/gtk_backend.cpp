/*
 * Drives the application's windows through GTK and WebKitGTK. A page's message enters by a signal
 * handler and reaches deliver, which parses it, pairs it with a reply and hands it to the app's
 * invoke, or parks it in early_ until the ready function has run. Answers and events travel back
 * as text, through the reply or as scripts evaluated in the view. GTK objects and windows_ belong
 * to the thread that built the backend, and queue_on_main and on_main carry work there from
 * others. Window state is mirrored in status_ under status_mutex_, so it can be read without
 * touching GTK. Signal handlers hold raw Window pointers, so they are disconnected before a Window
 * is let go.
 */
#include "gtk_backend.hpp"

#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "assets.hpp"
#include "framework/gtk.hpp"
#include "framework/paths.hpp"
#include "framework/process.hpp"
#include "page_scripts.hpp"

namespace framework::gtk {

namespace {

// Stands in exit_code_ for "no exit asked for yet". A real exit code must not equal it, since
// run() would report it as 0.
constexpr int kNoExitCode = -1000;

// Set by the GtkBackend constructor. Until then it holds the default id, which matches no running
// thread, so on_main queues its task instead of running it.
std::thread::id& main_thread() {
  static std::thread::id id;
  return id;
}

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removes the idle source after one run. GLib then calls delete_task, so the function must not
  // be freed here as well.
  return G_SOURCE_REMOVE;
}

// Destroy notify for the heap copy made in queue_on_main. GLib also calls it when a source is
// dropped without having run, so the task's captures are released either way.
void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The page's answer to one call: one reference to WebKit's reply, released on the main thread.
class PageReply {
 public:
  // Takes references of its own, because the signal only lends the reply and the context, while
  // the answer may come long after the handler has returned.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // A copy would release the same two references a second time. Share the object through a
  // shared_ptr instead, as deliver does.
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() {
    // Copied into locals because the lambda may run after this object is gone: the last holder can
    // be on another thread, and then the release is queued.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    on_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  // Must run on the main thread; deliver wraps its calls in on_main. The text goes over as a C
  // string, which a raw NUL would cut short, but JSON writes that character as an escape.
  void answer(const std::string& text) {
    GPtr<JSCValue> value(jsc_value_new_string(context_, text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// One parsed call. The payload is either a JSON value with the arguments or the decoded bytes.
struct Message {
  std::string cmd;
  Payload payload;
};

// Turns {"cmd":"save","bytes":"AQI="} into the command save with the two bytes 1 and 2. If a call
// has both bytes and arguments, the bytes win and the arguments are not looked at. The error texts
// go back to the page as the rejection value.
std::expected<Message, std::string> parse_message(std::string_view text) {
  auto call = CallObject::parse(text);
  // Tested before the general failure below, which would otherwise hide the depth limit behind a
  // less helpful message.
  if (!call && call.error() == JsonParseError::TooDeep)
    return std::unexpected("a call must not nest deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  if (!call) return std::unexpected(std::string("a call must be a JSON object"));
  const Json* cmd = call->find("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::unexpected(std::string("a call must name its command"));
  // The empty object is what a command receives when the call carries neither bytes nor arguments.
  Message m{cmd->get<std::string>(), Json::object()};
  if (const Json* b = call->find("bytes")) {
    if (!b->is_string()) return std::unexpected(std::string("bytes must be Base64 text"));
    const std::string& encoded = b->get_ref<const std::string&>();
    // Base64 needs four characters for three bytes, so a buffer as long as the text is large
    // enough. For "AQI=" four bytes are reserved, length comes back as 2, and the resize below
    // cuts the rest.
    Bytes bytes(encoded.size());
    std::size_t length = 0;
    // The first null means that no characters are skipped, so spaces and line breaks are errors.
    // The last one asks for the whole text to be consumed, so trailing characters fail too. This
    // variant also requires the = padding.
    if (sodium_base642bin(bytes.data(), bytes.size(), encoded.data(), encoded.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
      return std::unexpected(std::string("bytes must be Base64 text"));
    bytes.resize(length);
    m.payload = std::move(bytes);
  } else if (auto a = call->take_args()) {
    m.payload = std::move(*a);
  }
  return m;
}

bool navigation_allowed(bool embedded, const std::string& uri) {
  const bool blank = uri == "about:blank" || uri.starts_with("about:srcdoc");
  // The front end's windows stay on its own origin; links leave through open_url.
  if (embedded) return is_own_origin(uri) || blank;
  // Remote windows go only to web pages: never into the front end's origin, files or other schemes.
  return uri.starts_with("http://") || uri.starts_with("https://") || blank;
}

// Changes A to Z alone, whatever the locale; other bytes, such as those of UTF-8 sequences, pass
// through untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The host of an https address as WebKit keys certificate exceptions (lower-case), or "".
std::string https_host(const char* uri) {
  if (uri == nullptr) return {};
  // No error object is asked for: an address that does not parse gives "", which on_tls_errors
  // treats as a refusal.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string host;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* h = g_uri_get_host(parsed);
  // The host is copied out here because h points into parsed, which is released on the next line.
  if (scheme != nullptr && g_ascii_strcasecmp(scheme, "https") == 0 && h != nullptr) host = ascii_lower(h);
  g_uri_unref(parsed);
  return host;
}

// Counts over one window and its hosts together. Each exception starts a new load, so without a
// limit a server that shows a different failing certificate every time would keep the window
// reloading without end.
constexpr int kMaxCertificateExceptions = 8;

// A court page waits for its card with timers; in a hidden window WebKit would slow them
// to one a second after a few seconds, and the page's own time limit would run out first.
void keep_timers_running(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The features are looked up by name at run time, so a WebKit build that lacks one of them
  // simply finds no match. The list is ours to release, and only after the loop, since the
  // features are borrowed from it.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string id = webkit_feature_get_identifier(feature);
    if (id == "HiddenPageDOMTimerThrottling" || id == "PageVisibilityBasedProcessSuppression")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// --- signal handlers ------------------------------------------------------------------

using Window = GtkBackend::Window;

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->backend->deliver(*w, message, reply);
  // TRUE marks the message as handled. The answer itself may follow later, through the reference
  // that deliver takes.
  return TRUE;
}

// TRUE tells WebKit that the decision has been settled here; FALSE leaves it to WebKit's default
// handling, which lets an ordinary load go ahead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Settled before navigation_allowed is asked, so a link that wants a new window opens nothing,
  // even when its address would be allowed in this one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A remote page's response that WebKit cannot show would become a download.
    if (w->embedded || webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The cast below is valid for this type of decision alone, so other types must have left by now.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (navigation_allowed(w->embedded, uri != nullptr ? uri : "")) return FALSE;
  std::fprintf(stderr, "navigation refused in window %s: %s\n", w->config.label.c_str(), uri != nullptr ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // WebKit reports FINISHED after a failed load too, so the hook must not take this call as proof
  // that the page arrived.
  if (event != WEBKIT_LOAD_FINISHED || !w->config.on_page_loaded) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Copied: the hook may close the window, which frees `w`.
  auto hook = w->config.on_page_loaded;
  const std::string label = w->config.label;
  hook(label, uri != nullptr ? uri : "");
}

// A certificate that does not verify: trusted for its host alone when the window accepts that
// host, then the page loads again. Anything else takes WebKit's error page.
gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                       gpointer data) {
  auto* w = static_cast<Window*>(data);
  const std::string host = https_host(failing_uri);
  if (w->embedded || host.empty() || !w->config.accept_certificate_errors_for) return FALSE;
  // The window judges the name without its root dot, while the exception keeps the form that
  // WebKit will look up: for "court.example." the window is asked about "court.example" and the
  // exception is stored for "court.example.".
  std::string judged = host;
  while (judged.ends_with('.')) judged.pop_back();
  if (!w->config.accept_certificate_errors_for(judged)) return FALSE;
  // Checked after the window's verdict, so hosts it turns down do not use up the allowance.
  if (w->certificate_exceptions >= kMaxCertificateExceptions) return FALSE;
  ++w->certificate_exceptions;
  // Must come before the reload, which would otherwise fail on the same certificate. The exception
  // lives in the web context, which windows with the same data directory share.
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  // TRUE keeps WebKit from showing its error page over the load that was just started.
  return TRUE;
}

// Remote pages download nothing.
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  // The signal comes from a context that several windows may share, so the data is the backend and
  // the window has to be found from the download's view.
  auto* backend = static_cast<GtkBackend*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* w = view != nullptr ? backend->window_of(view) : nullptr;
  // A download with no view, or one whose window has already been forgotten, is cancelled as well.
  if (w == nullptr || !w->embedded) webkit_download_cancel(download);
}

// Runs when the user asks to close the window. FALSE lets GTK go on to destroy it, which leads to
// on_destroy and forget. The verdict is read from the local event and not through w, because the
// app's handler may itself have closed the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent event{w->config.label, WindowEventKind::CloseRequested};
  w->backend->app().window_event(event);
  return event.close_prevented ? TRUE : FALSE;
}

// The Window is freed inside forget, so nothing here may use w after that call.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->backend->forget(w->config.label);
}

void on_show(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->backend->set_status(w->config.label, [](WindowStatus& s) { s.visible = true; });
}

void on_hide(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A hidden window cannot have the focus, so both flags change under one lock and no reader sees
  // a window that is focused but not visible.
  w->backend->set_status(w->config.label, [](WindowStatus& s) {
    s.visible = false;
    s.focused = false;
  });
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The state is a set of bits: a window can be maximised and iconified at once, so this one bit
  // is tested instead of comparing the whole value.
  const bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  w->backend->set_status(w->config.label, [iconified](WindowStatus& s) { s.minimized = iconified; });
  // FALSE lets other handlers see the event too.
  return FALSE;
}

void on_active(GObject* object, GParamSpec*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A notify signal carries just the property's description, so the new value is read from the
  // window.
  const bool active = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
  w->backend->set_status(w->config.label, [active](WindowStatus& s) { s.focused = active; });
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkBackend*>(data)->serve_asset(request);
}

void on_file_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkBackend*>(data)->serve_file(request);
}

// The policy with `origin` added to a media-src that lets the asset protocol in: the media
// server stands for that protocol, for media and nothing else.
std::string with_media_origin(const std::string& policy, const std::string& origin) {
  // Walks the policy one directive at a time. With a file scheme f and an origin O, "img-src f:;
  // media-src f: ; font-src g" becomes "img-src f:; media-src f: O ; font-src g".
  std::size_t at = 0;
  while (at < policy.size()) {
    std::size_t end = policy.find(';', at);
    if (end == std::string::npos) end = policy.size();
    // Reading by words drops the space that usually follows a semicolon, so the first word is the
    // directive's name.
    std::istringstream words(policy.substr(at, end - at));
    std::string name, word;
    words >> name;
    bool asset = false;
    while (words >> word) asset = asset || word == std::string(kFileScheme) + ":";
    if (name == "media-src" && asset) {
      // Steps back over trailing spaces so that the origin lands right behind the last source.
      std::size_t last = end;
      while (last > at && policy[last - 1] == ' ') --last;
      return policy.substr(0, last) + " " + origin + policy.substr(last);
    }
    // Skips the semicolon. After the last directive this goes past the end of the text, which ends
    // the loop.
    at = end + 1;
  }
  // A policy with no such directive comes back unchanged; none is added for it.
  return policy;
}

std::string json_text(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == main_thread(); }

// May be called from any thread, and does not run the task before returning even on the main one.
// Tasks run in the order they were queued, and only while a main loop is running. The default
// priority puts them ahead of GTK's redraws.
void queue_on_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

// On the main thread the task has finished when this returns, and it may overtake tasks queued
// earlier. Callers must not count on the order between the two paths, nor hold a lock that the
// task needs.
void on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  queue_on_main(std::move(task));
}

bool is_own_origin(const std::string& uri) {
  const std::string origin = kAssetOrigin;
  return uri == origin || uri.starts_with(origin + "/");
}

// Embedded paths may be written with or without leading slashes: "/main.html" and "main.html" both
// become the asset origin followed by "/main.html". Other addresses are returned as they stand.
std::string window_address(const WindowConfig& config) {
  if (!is_embedded_url(config.url)) return config.url;
  std::string path = config.url;
  while (path.starts_with("/")) path.erase(0, 1);
  return std::string(kAssetOrigin) + "/" + path;
}

// The thread that constructs the backend counts as the main thread from here on, so it must also
// be the one that calls run().
GtkBackend::GtkBackend() : exit_code_(kNoExitCode) { main_thread() = std::this_thread::get_id(); }

// Windows, views and contexts are left to the process's end: the loop has stopped and the
// application is being torn down, so no signal of theirs may reach it any more.
GtkBackend::~GtkBackend() {
  for (auto& [label, w] : windows_) {
    // Handlers are found by their data pointer, so this must be the same pointer that
    // create_window passed when connecting them.
    g_signal_handlers_disconnect_by_data(w->toplevel, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->content.get(), w.get());
    (void)w.release();
  }
  for (auto& [dir, store] : stores_) (void)store.context.release();
}

// Blocks until exit() stops the loop. The ready function runs inside the loop and at high
// priority, so it comes before tasks that were queued at the default one.
int GtkBackend::run(std::function<void()> ready) {
  ready_fn_ = std::move(ready);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkBackend*>(data);
        self->ready_fn_();
        // Set before the parked calls are replayed, and the list is moved out first: a call that
        // arrives during the replay goes straight to the app and does not grow the list being
        // walked.
        self->ready_ = true;
        auto early = std::move(self->early_);
        for (auto& inv : early) self->app_->invoke(std::move(inv));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  // Ends the media server before run() returns, ahead of the backend's own destruction.
  media_.reset();
  const int code = exit_code_.load();
  // A loop that stopped without a recorded code counts as success.
  return code == kNoExitCode ? 0 : code;
}

void GtkBackend::post(std::function<void()> task) { queue_on_main(std::move(task)); }

void GtkBackend::exit(int code) {
  int none = kNoExitCode;
  // The first code wins: after exit(3), the exit(0) that forget issues for the last window changes
  // nothing. A failed exchange writes the current value into none, which is why that is a local
  // variable.
  exit_code_.compare_exchange_strong(none, code);
  queue_on_main([] {
    // Several exits may be queued, and gtk_main_quit is valid only while a gtk_main is running.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// Schemes and the download handler are registered per context, so each new one must pass through
// here before a page loads in it. The callbacks keep this as their data.
WebKitWebContext* GtkBackend::make_context(WebKitWebsiteDataManager* manager) {
  // Certificates are checked everywhere; a window's exceptions go host by host (on_tls_errors).
  webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download), this);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking both schemes secure keeps WebKit from treating the front end's pages, and the files
  // they load, as insecure content. Only the asset scheme is also opened to cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, on_asset_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
  webkit_web_context_register_uri_scheme(context, kFileScheme, on_file_request, this, nullptr);
  return context;
}

// One context per browser-data directory, made once and reused: WebKit refuses a second
// data manager on a directory that one already uses.
std::expected<WebKitWebContext*, std::string> GtkBackend::context_for(const WindowConfig& config) {
  const std::string& dir = config.data_directory;
  // The returned pointer is borrowed; stores_ keeps the reference.
  if (auto it = stores_.find(dir); it != stores_.end()) return it->second.context.get();
  GPtr<WebKitWebsiteDataManager> manager;
  // No directory given means the app's own data and cache folders. If either of them cannot be
  // determined, the data is kept in memory and ends with the process.
  if (dir.empty()) {
    auto data = app_->paths().app_data_dir();
    auto cache = app_->paths().app_cache_dir();
    if (data && cache) {
      const std::string data_dir = (*data / "webview").string();
      const std::string cache_dir = (*cache / "webview").string();
      // Made here, 0700, rather than by WebKit with the umask's modes.
      for (const std::string& d : {data_dir, cache_dir}) {
        if (auto ec = make_private_dirs(d))
          return std::unexpected("cannot create browser data directory " + d + ": " + ec.message());
      }
      manager.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                    cache_dir.c_str(), nullptr));
    } else {
      manager.reset(webkit_website_data_manager_new_ephemeral());
    }
  } else {
    if (auto ec = make_private_dirs(dir))
      return std::unexpected("cannot create browser data directory " + dir + ": " + ec.message());
    manager.reset(
        webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(), nullptr));
  }
  WebKitWebContext* context = make_context(manager.get());
  // Stored only after success, so a directory that could not be created is tried again for the
  // next window. The context holds its own reference to the manager, so the local one may go.
  stores_[dir] = DataStore{GPtr<WebKitWebContext>(context)};
  return context;
}

void GtkBackend::add_scripts(Window& w) const {
  // Null selects the page's own script world. Remote pages get the bridge in a separate world,
  // which shares the document with the page's scripts but not their variables.
  const char* world = w.embedded ? nullptr : kBridgeWorld;
  auto add = [&](const std::string& source) {
    if (source.empty()) return;
    // Injected into the top frame and before the page's own scripts start, so those find the
    // bridge in place and embedded frames do not receive it.
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
            : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content.get(), script);
    // The content manager has taken its own reference, so ours is dropped.
    webkit_user_script_unref(script);
  };
  // Scripts run in the order they are added: the bridge first, so that later ones can use it, and
  // the window's init script last.
  add(bridge_script());
  // Plugins' page scripts (native alert and confirm) and the media addresses belong to the
  // front end's pages only.
  if (w.embedded) {
    for (const auto& plugin : app_->plugins()) add(plugin.page_script);
    // Left out when the media server could not start.
    if (media_) add(media_script(media_->base()));
  }
  add(w.config.init_script);
}

// Main thread only. The label is the key in both windows_ and status_, so a second window with the
// same one is refused before anything is built.
std::expected<void, std::string> GtkBackend::create_window(const WindowConfig& config) {
  if (windows_.contains(config.label)) return std::unexpected("a window labelled " + config.label + " already exists");
  auto context = context_for(config);
  if (!context) return std::unexpected(context.error());

  auto w = std::make_unique<Window>();
  w->backend = this;
  w->config = config;
  w->embedded = is_embedded_url(config.url);
  // Has to happen before add_scripts, which needs the server's address, and before the first page
  // is served with its policy.
  if (w->embedded && !media_) start_media_server();
  w->content.reset(webkit_user_content_manager_new());
  // The world must be the one add_scripts uses, or the bridge would not find this channel.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), kChannel,
                                                                          w->embedded ? nullptr : kBridgeWorld);
  g_signal_connect(w->content.get(), (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(on_script_message), w.get());
  add_scripts(*w);

  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "user-content-manager", w->content.get(), nullptr));
  if (!w->embedded) keep_timers_running(w->view);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), w.get());

  w->toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->toplevel);
  // The widget name is the label, so a window can be told apart from outside (tests, CSS).
  gtk_widget_set_name(w->toplevel, config.label.c_str());
  if (!config.title.empty()) gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, config.width, config.height);
  // One positive value is enough to set the hint; the other may stay 0, which means no minimum in
  // that direction.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The container takes over the view, so it is destroyed together with the toplevel and needs no
  // release of its own.
  gtk_container_add(GTK_CONTAINER(w->toplevel), GTK_WIDGET(w->view));
  g_signal_connect(w->toplevel, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->toplevel, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->toplevel, "show", G_CALLBACK(on_show), w.get());
  g_signal_connect(w->toplevel, "hide", G_CALLBACK(on_hide), w.get());
  g_signal_connect(w->toplevel, "window-state-event", G_CALLBACK(on_window_state), w.get());
  g_signal_connect(w->toplevel, "notify::is-active", G_CALLBACK(on_active), w.get());

  {
    std::lock_guard lock(status_mutex_);
    // The entry must exist before the window is shown, because set_status ignores unknown labels
    // and the first show signal would be lost.
    status_[config.label] = WindowStatus{};
  }
  // Taken before the move, after which w is empty.
  Window* raw = w.get();
  windows_[config.label] = std::move(w);
  gtk_widget_show(GTK_WIDGET(raw->view));
  if (config.visible) gtk_widget_show(raw->toplevel);
  // Comes last, when the handlers, scripts and map entries that the page's first messages rely on
  // are in place. A window that starts hidden loads its page too.
  webkit_web_view_load_uri(raw->view, window_address(config).c_str());
  return {};
}

void GtkBackend::start_media_server() {
  // Starts out as the app's plain policy and gains the media origin only if the server runs. On
  // failure media_ stays empty, so the next front-end window tries again.
  page_policy_ = app_->context().content_security_policy;
  auto server = MediaServer::start(app_->asset_scope());
  if (!server) {
    // The front end runs all the same; only its players stay silent.
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return;
  }
  media_ = std::move(*server);
  page_policy_ = with_media_origin(page_policy_, media_->origin());
}

// Main thread only. False means that no window has this label.
bool GtkBackend::window_op(const std::string& label, WindowOp op) {
  GtkWindow* win = toplevel(label);
  if (win == nullptr) return false;
  switch (op) {
    case WindowOp::Show: gtk_widget_show(GTK_WIDGET(win)); break;
    case WindowOp::Hide: gtk_widget_hide(GTK_WIDGET(win)); break;
    case WindowOp::Minimize: gtk_window_iconify(win); break;
    case WindowOp::Unminimize: gtk_window_deiconify(win); break;
    // Also shows a hidden window and restores a minimised one.
    case WindowOp::Focus: gtk_window_present(win); break;
    // Destroys the window directly, without a delete event, so the app gets no CloseRequested and
    // cannot prevent it. on_destroy has already run forget when this returns.
    case WindowOp::Close: gtk_widget_destroy(GTK_WIDGET(win)); break;
  }
  return true;
}

// Returns a copy made under the lock, so the caller may keep it while signals go on changing the
// original.
std::optional<WindowStatus> GtkBackend::window_status(const std::string& label) const {
  std::lock_guard lock(status_mutex_);
  auto it = status_.find(label);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::lock_guard lock(status_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, s] : status_) labels.push_back(label);
  return labels;
}

// The change runs with the lock held, so it must be brief and must not call a method that takes
// status_mutex_. A signal for a window already forgotten changes nothing.
void GtkBackend::set_status(const std::string& label, const std::function<void(WindowStatus&)>& change) {
  std::lock_guard lock(status_mutex_);
  if (auto it = status_.find(label); it != status_.end()) change(it->second);
}

// Reads windows_ without a lock, hence main thread only. The pointer is borrowed and ends with the
// window.
GtkWindow* GtkBackend::toplevel(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : GTK_WINDOW(it->second->toplevel);
}

// True means that the window exists, not that the script worked: no callback is given, so its
// result and its errors are dropped. It runs in the same world as the window's bridge.
bool GtkBackend::evaluate_script(const std::string& label, const std::string& script) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  Window& w = *it->second;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, w.embedded ? nullptr : kBridgeWorld, nullptr, nullptr,
                                      nullptr, nullptr);
  return true;
}

GtkBackend::Window* GtkBackend::window_of(WebKitWebView* view) const {
  for (const auto& [label, w] : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

// May be called from any thread, so the target is checked in status_ and not in windows_. The
// window can still close before the queued task runs, in which case the loop finds no match; true
// therefore does not promise delivery.
bool GtkBackend::emit(const std::string& target, const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(status_mutex_);
    if (target == "*" ? status_.empty() : !status_.contains(target)) return false;
  }
  // Built once, on the caller's thread, and then shared by the windows that receive it.
  std::string script = event_script(event, json_text(payload));
  on_main([this, target, script = std::move(script)] {
    for (auto& [label, w] : windows_) {
      if (target != "*" && label != target) continue;
      // Broadcasts are the front end's; court pages get only what is sent to them by name.
      if (target == "*" && !w->embedded) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, w->embedded ? nullptr : kBridgeWorld, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
  return true;
}

void GtkBackend::deliver(Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Both callbacks below share this object. When the last copy of them goes, its destructor gives
  // the reply back to WebKit.
  auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  Reply answer(
      [page](bool ok, Json value) {
        // A success with the value 5 reads {"ok":true,"value":5}; a rejection has the same shape
        // with ok false and the error as its value.
        std::string text = json_text(Json{{"ok", ok}, {"value", std::move(value)}});
        on_main([page, text = std::move(text)] { page->answer(text); });
      },
      [page](JsonText value) {
        // The bytes json_text would have written for the same value.
        std::string text = "{\"ok\":true,\"value\":";
        value.write([&](std::string_view part) { text += ascii_json(part); });
        text += '}';
        on_main([page, text = std::move(text)] { page->answer(text); });
      });
  // A page can post any script value. The reply is built before this test so that a malformed call
  // gets an answer as well.
  if (!jsc_value_is_string(message)) {
    answer.reject(Json("a call must be a JSON text"));
    return;
  }
  GString_ text(jsc_value_to_string(message));
  auto parsed = parse_message(text.get());
  if (!parsed) {
    answer.reject(Json(parsed.error()));
    return;
  }
  // Only a page of our own origin in a front-end window speaks for the front end.
  const char* uri = webkit_web_view_get_uri(w.view);
  // Judged anew for each message from the address the view shows now, so a front-end window that
  // stands on about:blank does not count as the front end.
  Caller caller{w.config.label, w.embedded && uri != nullptr && is_own_origin(uri), uri != nullptr ? uri : ""};
  Invocation inv{std::move(parsed->cmd), std::move(parsed->payload), std::move(caller), std::move(answer)};
  if (!ready_) {
    // Kept with its reply, so the page just waits longer; run() replays these calls in the order
    // they came.
    early_.push_back(std::move(inv));
    return;
  }
  app_->invoke(std::move(inv));
}

void GtkBackend::forget(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Held to the end of the function: on_destroy passes a label that lives in this Window's config,
  // and it is still used below.
  std::unique_ptr<Window> w = std::move(it->second);
  // Erased before the Destroyed event, so its handlers no longer find the window and may reuse the
  // label.
  windows_.erase(it);
  g_signal_handlers_disconnect_by_data(w->toplevel, w.get());
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  g_signal_handlers_disconnect_by_data(w->content.get(), w.get());
  // Settled before the event goes out, so a window opened by a Destroyed handler does not keep the
  // run alive. The lock is released first, since those handlers may ask for window labels or
  // status.
  bool none_left;
  {
    std::lock_guard lock(status_mutex_);
    status_.erase(label);
    none_left = status_.empty();
  }
  WindowEvent event{label, WindowEventKind::Destroyed};
  app_->window_event(event);
  // As a desktop program does: the last window gone ends the run.
  if (none_left) exit(0);
}

void GtkBackend::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse asset = asset_response(app_->context(), uri != nullptr ? uri : "");
  const gsize size = asset.body.size();
  // The body is copied because WebKit may read the stream after this function has returned and
  // asset is gone; g_free releases the copy with the stream.
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(g_memdup2(asset.body.data(), size), static_cast<gssize>(size), g_free));
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset.status), asset.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response.get(), asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.mime.c_str());
  // The extended policy applies only while there is a media server; otherwise pages get the app's
  // policy as configured.
  const std::string& policy = media_ ? page_policy_ : app_->context().content_security_policy;
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Local files of the scope, to pages of the embedded front end only: a court page in a
// render window shares the context but gets nothing.
void GtkBackend::serve_file(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // Starts as a refusal and is replaced only when the view's address proves to be our own origin,
  // so a request without a view or an address stays at 403.
  FileResponse file{403, "Forbidden", "text/plain; charset=utf-8", {}, "Forbidden"};
  if (page != nullptr && is_own_origin(page)) {
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    // Media players ask for parts of a file when they seek. A missing header is passed on as no
    // value, which is distinct from an empty one.
    const char* range = asked != nullptr ? soup_message_headers_get_one(asked, "Range") : nullptr;
    file = file_response(app_->asset_scope(), uri != nullptr ? uri : "",
                         range != nullptr ? std::optional<std::string>(range) : std::nullopt);
  }
  const gsize size = file.body.size();
  GPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(g_memdup2(file.body.data(), size), static_cast<gssize>(size), g_free));
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(file.status), file.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response.get(), file.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file.mime.c_str());
  // Headers that depend on the file or the requested range come from file_response; the fixed ones
  // are added around them.
  for (const auto& [name, value] : file.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Main thread only. Blocks until the dialog is closed, but in a loop of its own, so queued tasks
// and page messages are still handled meanwhile.
void GtkBackend::show_error(const std::string& title, const std::string& message) {
  // The message is passed as an argument to "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Null when the app runs on another kind of backend, so callers must test the result.
GtkBackend* desktop_backend(App& app) { return dynamic_cast<GtkBackend*>(&app.backend()); }

}  // namespace framework::gtk

namespace framework {

// Call it on the thread that will run the loop, since the backend's constructor records that
// thread as the main one.
std::unique_ptr<Backend> gtk_backend() {
  // gtk_init_check fails quietly without a display; nothing of WebKit may exist before it.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr,
                 "fatal: cannot open a display: the desktop window needs an X11 or Wayland session "
                 "(DISPLAY or WAYLAND_DISPLAY); without one use --headless\n");
    exit_process(1);
  }
  return std::make_unique<gtk::GtkBackend>();
}


}  // namespace framework
