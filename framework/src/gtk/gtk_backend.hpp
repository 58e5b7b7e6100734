// The GTK/WebKitGTK backend's insides, shared by the files of this folder only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/media_server.hpp"

struct _AppIndicator;

namespace framework::gtk {

// Owns one reference of a GObject.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFreeDeleter>;

// The script world of remote pages, where their own scripts cannot see the bridge.
inline constexpr const char* kBridgeWorld = "dumvel";
// The name of the script-message channel, in window.webkit.messageHandlers.
inline constexpr const char* kChannel = "dumvel";

// True on the thread the backend was made on, which runs the GTK loop.
bool on_main_thread();
// Runs `task` on the GTK main thread: at once when already there, otherwise queued.
void on_main(std::function<void()> task);
// Always queued, even from the main thread.
void queue_on_main(std::function<void()> task);

// Whether `uri` is a page of the embedded front end.
bool is_own_origin(const std::string& uri);
// The address a window's configured page loads from.
std::string window_address(const WindowConfig& config);

class GtkBackend : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  void attach(App& app) override { app_ = &app; }
  int run(std::function<void()> ready) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;

  std::expected<void, std::string> create_window(const WindowConfig& config) override;
  bool window_op(const std::string& label, WindowOp op) override;
  std::optional<WindowStatus> window_status(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  bool evaluate_script(const std::string& label, const std::string& script) override;
  bool emit(const std::string& target, const std::string& event, const Json& payload) override;
  std::expected<void, std::string> create_tray(const TrayConfig& config) override;
  std::expected<void, std::string> set_tray_tooltip(const std::string& text) override;
  void show_error(const std::string& title, const std::string& message) override;

  App& app() { return *app_; }
  // The toplevel of window `label`, or null. Main thread.
  GtkWindow* toplevel(const std::string& label) const;

  struct Window {
    GtkBackend* backend = nullptr;
    WindowConfig config;
    bool embedded = true;  // shows the embedded front end, not remote pages
    GtkWidget* toplevel = nullptr;
    WebKitWebView* view = nullptr;
    GPtr<WebKitUserContentManager> content;
    int certificate_exceptions = 0;  // granted by this window, capped so a server cannot loop it
  };

  // Signal entries, main thread.
  void deliver(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void forget(const std::string& label);
  void set_status(const std::string& label, const std::function<void(WindowStatus&)>& change);
  void serve_asset(WebKitURISchemeRequest* request);
  void serve_file(WebKitURISchemeRequest* request);
  // The window showing `view`, or null.
  Window* window_of(WebKitWebView* view) const;

 private:
  struct DataStore {
    GPtr<WebKitWebContext> context;
  };
  std::expected<WebKitWebContext*, std::string> context_for(const WindowConfig& config);
  WebKitWebContext* make_context(WebKitWebsiteDataManager* manager);
  void add_scripts(Window& window) const;
  // The media server for the front end's players, started with its first window.
  void start_media_server();

  App* app_ = nullptr;
  std::atomic<int> exit_code_;
  std::function<void()> ready_fn_;
  bool ready_ = false;
  std::vector<Invocation> early_;  // calls that arrived before the setup step had run

  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread
  std::map<std::string, DataStore> stores_;                 // by browser-data directory
  mutable std::mutex status_mutex_;
  std::map<std::string, WindowStatus> status_;  // what other threads may read

  std::unique_ptr<struct TrayIcon> tray_;
  std::unique_ptr<MediaServer> media_;
  std::string page_policy_;  // the context's policy, with the media server's origin for media
};

struct TrayMenuItem {
  TrayIcon* tray = nullptr;
  std::string id;
};

struct TrayIcon {
  TrayConfig config;
  GPtr<_AppIndicator> indicator;
  GtkWidget* menu = nullptr;
  std::vector<std::unique_ptr<TrayMenuItem>> items;
};

// The backend behind `app` when it is the desktop one, else null.
GtkBackend* desktop_backend(App& app);

}  // namespace framework::gtk
