/*
 * Plays two desktop services on the session bus: a tray watcher that records registered items and
 * can click their menu entries, and a notification service that records what it is asked to show.
 * BusService gives each a thread with its own GLib main context, where incoming calls arrive and
 * are passed to call() and property(). start() returns once the attempt to take the bus name is
 * over, and stop() ends the loop and joins the thread. The recorded lists are written on the
 * service thread and read from the tests' threads, so both sides take mutex_.
 */
#include "desktop/dbus_fakes.hpp"

#include <chrono>
#include <optional>

namespace desktop_test {

namespace {

// start() registers only the first interface of the node. The properties are all read-only, which
// is why no setter is given there.
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// call() picks the summary and body of Notify by position, children 3 and 4 counted from 0, so the
// argument order here must stay in step with it.
constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

// Finds the dbusmenu id of the entry labelled `label` in a GetLayout answer.
std::optional<int> find_label(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand out new references, released at the end of the function.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  std::optional<int> found;
  const gchar* text = nullptr;
  // The & format borrows the text from props, so it must be used before props is released. The
  // comparison is exact, so a mnemonic underscore in the label counts.
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  // Each child is a variant wrapping a node of the same shape; the search goes depth first and
  // stops at the first match.
  while (!found && g_variant_iter_next(&it, "v", &child)) {
    found = find_label(child, label);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

}  // namespace

BusService::BusService(std::string bus_name, std::string object_path, std::string introspection)
    : bus_name_(std::move(bus_name)), object_path_(std::move(object_path)), introspection_(std::move(introspection)) {}

// A std::thread destroyed while joinable ends the program, so the join has to happen by now.
BusService::~BusService() { stop(); }

void BusService::start() {
  // Held until the wait below releases it, so the thread cannot set ready_ before this side is
  // waiting.
  std::unique_lock lock(mutex_);
  thread_ = std::thread([this] {
    context_ = g_main_context_new();
    // GDBus delivers an object's calls to the context that was the thread default at registration,
    // so this must come first for them to run in this thread's loop.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection_ != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
      // The process shares one session connection: an object left registered on it would
      // take the next service's calls to this one, gone by then.
      registration_ = g_dbus_connection_register_object(connection_, object_path_.c_str(), node->interfaces[0],
                                                        &vtable, this, nullptr, nullptr);
      // The registration keeps its own reference to the interface description.
      g_dbus_node_info_unref(node);
      // The name is requested only after the object is in place, so a client that sees the name
      // appear finds something to call.
      GVariant* reply = registration_ == 0 ? nullptr : g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", bus_name_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        // If another connection holds the name, the bus answers 3 because queueing was declined,
        // and owned_ becomes false.
        owned_ = code == 1;  // PRIMARY_OWNER
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard started(mutex_);
      // Set even if the connection, registration or name failed, so that start() does not wait
      // forever.
      ready_ = true;
    }
    started_.notify_all();
    g_main_loop_run(loop_);
    if (connection_ != nullptr) {
      // Undone by hand because the shared connection may outlive this service, and the bus would
      // then keep the name assigned to it.
      if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", bus_name_.c_str()),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  });
  started_.wait(lock, [this] { return ready_; });
}

void BusService::stop() {
  // Makes a second stop(), or one without a start(), do nothing.
  if (!thread_.joinable()) return;
  // Quitting goes through a source on the service's context because start() may return before
  // g_main_loop_run has begun. A direct quit at that moment would be lost and the join would hang;
  // the source waits until the loop runs.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  // The context holds its own reference after the attach.
  g_source_unref(quit);
  thread_.join();
}

void BusService::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
  // A null result is sent as an empty reply, which suits methods with no output arguments.
  GVariant* result = static_cast<BusService*>(self)->call(sender != nullptr ? sender : "", method, args);
  g_dbus_method_invocation_return_value(invocation, result);
}

GVariant* BusService::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                             gpointer self) {
  return static_cast<BusService*>(self)->property(name);
}

FakeTrayHost::FakeTrayHost(std::chrono::milliseconds delay)
    : BusService("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml), delay_(delay) {
  // Started here and not in the base constructor: calls can arrive at once, and by now delay_ is
  // set and call() resolves to this class.
  start();
}

void FakeTrayHost::hold_first_answer() {
  // Sleeps on the service thread, so other calls to this object queue behind the first. Whichever
  // comes first, a method or a property read, takes the whole delay; later ones sleep for zero.
  std::this_thread::sleep_for(delay_);
  delay_ = {};
}

GVariant* FakeTrayHost::call(const std::string& sender, const std::string& method, GVariant* args) {
  hold_first_answer();
  if (method == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(args, "(&s)", &service);
    std::string path = service != nullptr ? service : "";
    // An item may register by path or by bus name. From sender ":1.7", "/a/b" is stored as
    // (":1.7", "/a/b"), while "org.x" is stored as ("org.x", "/StatusNotifierItem").
    std::string name = sender;
    if (!path.starts_with("/")) {  // a bus name was given instead of a path
      name = path;
      path = "/StatusNotifierItem";
    }
    {
      std::lock_guard lock(mutex_);
      items_.emplace_back(name, path);
    }
    g_dbus_connection_emit_signal(connection(), nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()), nullptr);
  }
  // RegisterStatusNotifierHost also ends here: it is acknowledged and not recorded.
  return nullptr;
}

GVariant* FakeTrayHost::property(const std::string& name) {
  hold_first_answer();
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // Of the three declared properties only the item list is left. The builder has a definite type,
  // so no items still gives a valid empty array.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard lock(mutex_);
  for (const auto& [bus, path] : items_) g_variant_builder_add(&b, "s", (bus + path).c_str());
  return g_variant_builder_end(&b);
}

std::vector<std::pair<std::string, std::string>> FakeTrayHost::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

// Acts on the item registered last: reads its menu path, fetches the menu, finds the label and
// sends the click. A missing item or label, or a failed call, gives false. The three calls wait up
// to 5 seconds each, so it can block for about 15.
bool FakeTrayHost::click(const std::string& label) {
  auto all = items();
  if (all.empty()) return false;
  const auto& [bus, path] = all.back();
  GDBusConnection* c = connection();
  GVariant* menu = g_dbus_connection_call_sync(c, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (menu == nullptr) return false;
  GVariant* inner = nullptr;
  g_variant_get(menu, "(v)", &inner);
  // Copied, since the string belongs to inner, which is released next.
  std::string menu_path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(menu);
  const gchar* no_props[] = {nullptr};
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty property list asks
  // for all properties, the label among them.
  GVariant* layout = g_dbus_connection_call_sync(
      c, bus.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_props), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (layout == nullptr) return false;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  auto id = find_label(root, label);
  g_variant_unref(root);
  g_variant_unref(layout);
  if (!id) return false;
  // A reply shows that the application answered the event, not that whatever the click started has
  // finished.
  GVariant* done = g_dbus_connection_call_sync(
      c, bus.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (done == nullptr) return false;
  g_variant_unref(done);
  return true;
}

FakeNotifications::FakeNotifications()
    : BusService("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml) {
  start();
}

GVariant* FakeNotifications::call(const std::string&, const std::string& method, GVariant* args) {
  if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "test", "1", "1.2");
  if (method == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    return g_variant_new("(^as)", caps);
  }
  if (method == "Notify") {
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // Both strings are borrowed from args; emplace_back below makes the copies that outlive the
    // call.
    g_variant_get_child(args, 3, "&s", &summary);
    g_variant_get_child(args, 4, "&s", &body);
    std::lock_guard lock(mutex_);
    shown_.emplace_back(summary != nullptr ? summary : "", body != nullptr ? body : "");
    // Every notification gets a new id, even one that asks to replace an earlier one.
    return g_variant_new("(u)", ++id_);
  }
  return nullptr;
}

// Polls until whoever owns the notification name replies or the bound runs out. Auto-start is off,
// so asking does not launch a service.
bool FakeNotifications::answers(std::chrono::milliseconds bound) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The timeout is kept at 1 ms or more: the remainder may round down to 0 or go negative once
    // the deadline passes, and GDBus takes -1 as its much longer default.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(std::max<std::int64_t>(left.count(), 1)), nullptr, nullptr);
    answered = reply != nullptr;
    // With no owner for the name the call fails at once, and the pause below keeps the loop from
    // spinning.
    if (reply != nullptr) g_variant_unref(reply);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_object_unref(bus);
  return answered;
}

std::vector<std::pair<std::string, std::string>> FakeNotifications::shown() {
  // The copy is made under the lock, so the caller can walk it while new notifications arrive.
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace desktop_test
