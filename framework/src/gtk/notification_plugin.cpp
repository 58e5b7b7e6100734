// Desktop notifications through libnotify. A hung notification service blocks each call
// for its D-Bus timeout, so calls run on the blocking pool, one at a time.
#include <libnotify/notify.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "framework/gtk.hpp"
#include "gtk_backend.hpp"
#include "plugin_args.hpp"

namespace framework {

namespace {

using gtk::string_arg;

// One Notifier serves all calls of the plugin. mutex_ guards the two flags and stays held across
// the D-Bus calls, which is what makes the jobs run one at a time.
class Notifier {
 public:
  // Whether a notification service answers; asked once, on first use.
  bool available(const std::string& app_name) {
    std::lock_guard lock(mutex_);
    return available_locked(app_name);
  }

  // Succeeds without a service too, so a caller cannot tell from the result that anything was
  // shown. An empty body goes to libnotify as null, meaning no body text.
  std::expected<void, std::string> show(const std::string& app_name, const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex_);
    if (!available_locked(app_name)) return {};  // no service: nothing to show, nothing wrong
    gtk::GPtr<NotifyNotification> n(notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr));
    GError* error = nullptr;
    if (notify_notification_show(n.get(), &error) == FALSE) {
      // The message is copied before g_clear_error frees it.
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected("notification not shown: " + text);
    }
    return {};
  }

 private:
  // Needs mutex_ held. std::mutex is not recursive, so show() must call this and not available().
  bool available_locked(const std::string& app_name) {
    if (!checked_) {
      // Set before asking, so a failed first try counts as well: a service that starts later is
      // not noticed by this Notifier.
      checked_ = true;
      available_ = notify_init(app_name.c_str()) != FALSE &&
                   notify_get_server_info(nullptr, nullptr, nullptr, nullptr) != FALSE;
      if (!available_) std::fprintf(stderr, "no notification service: notifications are off\n");
    }
    return available_;
  }

  std::mutex mutex_;
  bool checked_ = false;
  bool available_ = false;
};

}  // namespace

Plugin notification_plugin() {
  auto notifier = std::make_shared<Notifier>();
  Plugin p;
  p.name = "notification";
  p.command = [notifier](App& app, const std::string& cmd, Invocation& inv) {
    const std::string app_name = app.context().product_name;
    // Both commands ask the same question and differ in the form of the answer: a boolean for
    // is_permission_granted, "granted" or "denied" for request_permission.
    if (cmd == "is_permission_granted" || cmd == "request_permission") {
      const bool granted_answer = cmd == "is_permission_granted";
      app.runtime().spawn_blocking([notifier, app_name, reply = inv.reply, granted_answer] {
        const bool ok = notifier->available(app_name);
        reply.resolve(granted_answer ? Json(ok) : Json(ok ? "granted" : "denied"));
      });
      return true;
    }
    if (cmd != "notify") return false;
    auto title = string_arg(inv, "title");
    if (!title) {
      inv.reply.reject(Json("title must be a string"));
      return true;
    }
    // Unlike the title, the body may be missing, null or not a string; it then counts as empty.
    std::string body = string_arg(inv, "body").value_or("");
    app.runtime().spawn_blocking([notifier, app_name, reply = inv.reply, title = *title, body] {
      auto shown = notifier->show(app_name, title, body);
      if (shown)
        reply.resolve(Json(nullptr));
      else
        reply.reject(Json(shown.error()));
    });
    return true;
  };
  return p;
}

}  // namespace framework
