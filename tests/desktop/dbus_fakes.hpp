// Session-bus stand-ins for the desktop: a StatusNotifier watcher (a tray host) and a
// notification service. Each serves from its own thread while it lives.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

class BusService {
 public:
  BusService(std::string bus_name, std::string object_path, std::string introspection);
  virtual ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;
  bool owned() const { return owned_; }

 protected:
  // Subclasses start serving at the end of their constructor and stop at the start of
  // their destructor, so no call reaches a half-made or half-gone object.
  void start();
  void stop();
  virtual GVariant* call(const std::string& sender, const std::string& method, GVariant* args) = 0;
  virtual GVariant* property(const std::string& name) = 0;
  GDBusConnection* connection() const { return connection_; }
  std::mutex mutex_;

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer self);
  std::string bus_name_, object_path_, introspection_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  std::condition_variable started_;
  bool ready_ = false;
  std::thread thread_;
};

// org.kde.StatusNotifierWatcher: accepts every item, so tray icons count as shown. A host
// with a delay gives its first answer that much later, as one on a busy bus does.
class FakeTrayHost : public BusService {
 public:
  explicit FakeTrayHost(std::chrono::milliseconds delay = {});
  ~FakeTrayHost() override { stop(); }
  // The registered items as (bus name, object path).
  std::vector<std::pair<std::string, std::string>> items();
  // Chooses the menu item with `label` of the latest registered item, as a click in the
  // host's menu does. False when there is no such item.
  bool click(const std::string& label);

 protected:
  GVariant* call(const std::string& sender, const std::string& method, GVariant* args) override;
  GVariant* property(const std::string& name) override;

 private:
  void hold_first_answer();  // on the service's own thread only
  std::chrono::milliseconds delay_;
  std::vector<std::pair<std::string, std::string>> items_;
};

// org.freedesktop.Notifications: records what it is asked to show.
class FakeNotifications : public BusService {
 public:
  FakeNotifications();
  ~FakeNotifications() override { stop(); }
  // Whether the service answers a call through the bus within `bound`: owning the name is
  // not yet serving it, and a busy machine can take long between the two.
  bool answers(std::chrono::milliseconds bound);
  std::vector<std::pair<std::string, std::string>> shown();  // (summary, body)

 protected:
  GVariant* call(const std::string& sender, const std::string& method, GVariant* args) override;
  GVariant* property(const std::string&) override { return nullptr; }

 private:
  std::vector<std::pair<std::string, std::string>> shown_;
  unsigned id_ = 0;
};

}  // namespace desktop_test
