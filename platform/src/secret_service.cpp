// The system credential store: Secret Service through libsecret's asynchronous API. Each
// store operation runs its calls on a private main context in a thread of its own, bounded
// by a time limit of our own, so that an unanswered unlock prompt or a hung service becomes
// an error instead of a hang.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/keychain.hpp"

namespace platform {
namespace {

const SecretSchema kSchema = {
    "com.morvanek.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

template <class T, void (*Free)(T*)>
struct Owned {
  T* ptr = nullptr;
  Owned() = default;
  explicit Owned(T* p) : ptr(p) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ptr != nullptr) Free(ptr);
  }
};
void unref_object(GObject* o) { g_object_unref(o); }
void unref_value(SecretValue* v) { secret_value_unref(v); }
using Error = Owned<GError, g_error_free>;
using Table = Owned<GHashTable, g_hash_table_unref>;
using Value = Owned<SecretValue, unref_value>;

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "the Secret Service did not answer within " + std::to_string(timeout.count() / 1000) + " s";
}

// The asynchronous calls of one store operation on a private context, bounded together:
// each is started, then the context is iterated until it answers; when the operation's time
// is up, its calls are cancelled. A cancelled call may still take its time, or never end (a
// cancelled unlock prompt waits for the prompt's own answer), so this runs on a thread that
// can be left waiting.
class AsyncCall {
 public:
  explicit AsyncCall(std::chrono::milliseconds timeout)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        timeout_(timeout),
        deadline_(std::chrono::steady_clock::now() + timeout) {
    g_main_context_push_thread_default(context_);
  }
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;
  ~AsyncCall() {
    // The answer first: it may hold the last reference to a proxy, whose end leaves its
    // subscriptions' clean-up on this context.
    if (result_ != nullptr) g_object_unref(result_);
    while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<AsyncCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  // Waits for the answer started with (done, this), however long its cancel takes.
  GAsyncResult* wait() {
    // The previous call's answer has been finished by now.
    if (result_ != nullptr) g_object_unref(result_);
    result_ = nullptr;
    Timer bound(context_, remaining(), [this] {
      timed_out_ = true;
      g_cancellable_cancel(cancellable_);
    });
    while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
    return result_;
  }

  // The error text of a failed finish.
  std::string describe(GError* error) const {
    if (timed_out_) return timeout_text(timeout_);
    return error != nullptr && error->message != nullptr ? error->message : "unknown Secret Service error";
  }

 private:
  // A one-shot timer on the context, removed when the wait ends.
  class Timer {
   public:
    Timer(GMainContext* context, std::chrono::milliseconds after, std::function<void()> fire)
        : fire_(std::move(fire)), source_(g_timeout_source_new(static_cast<guint>(after.count()))) {
      g_source_set_callback(
          source_,
          [](gpointer self) -> gboolean {
            static_cast<Timer*>(self)->fire_();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(source_, context);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() {
      g_source_destroy(source_);
      g_source_unref(source_);
    }

   private:
    std::function<void()> fire_;
    GSource* source_;
  };

  std::chrono::milliseconds remaining() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
};

// Whether the thread of an operation has ended.
class Ending {
 public:
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 protected:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// The answer of one operation, shared by the caller, who may stop waiting for it, and the
// operation's thread, which always gets to its end.
template <class Answer>
class Outcome final : public Ending {
 public:
  void put(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_.emplace(std::move(answer));
    ended_ = true;
    changed_.notify_all();
  }
  // The answer if it came by `deadline`.
  std::optional<Answer> take_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return ended_; });
    return std::exchange(answer_, std::nullopt);
  }

 private:
  std::optional<Answer> answer_;
};

class SystemStore final : public CredentialStore {
 public:
  explicit SystemStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  using Found = std::expected<std::optional<Bytes>, KeychainError>;
  using Done = std::expected<void, KeychainError>;

  std::expected<std::optional<Bytes>, KeychainError> get(const std::string& service,
                                                         const std::string& account) override {
    return with_service(service, account, [](SecretService* secrets, GHashTable* attrs, AsyncCall& call) -> Found {
      secret_service_search(secrets, &kSchema, attrs,
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                           SECRET_SEARCH_LOAD_SECRETS),
                            call.cancellable(), &AsyncCall::done, &call);
      Error error;
      GList* items = secret_service_search_finish(secrets, call.wait(), &error.ptr);
      if (error.ptr != nullptr) return std::unexpected(KeychainError{call.describe(error.ptr)});
      if (items == nullptr) return std::optional<Bytes>();  // the service answered: no such entry
      auto answer = read_item(SECRET_ITEM(items->data));
      g_list_free_full(items, g_object_unref);
      return answer;
    });
  }

  std::expected<void, KeychainError> set(const std::string& service, const std::string& account,
                                         const Bytes& secret) override {
    // By value: the operation's thread may outlive this call.
    std::string label = account + " (" + service + ")";
    auto store = [secret, label](SecretService* secrets, GHashTable* attrs, AsyncCall& call) -> Done {
      Value value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                                   "application/octet-stream"));
      secret_service_store(secrets, &kSchema, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value.ptr,
                           call.cancellable(), &AsyncCall::done, &call);
      Error error;
      gboolean stored = secret_service_store_finish(secrets, call.wait(), &error.ptr);
      if (!stored || error.ptr != nullptr) return std::unexpected(KeychainError{call.describe(error.ptr)});
      return {};
    };
    return with_service(service, account, std::move(store));
  }

  std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) override {
    return with_service(service, account, [](SecretService* secrets, GHashTable* attrs, AsyncCall& call) -> Done {
      secret_service_clear(secrets, &kSchema, attrs, call.cancellable(), &AsyncCall::done, &call);
      Error error;
      secret_service_clear_finish(secrets, call.wait(), &error.ptr);
      // FALSE without an error: there was nothing to delete.
      if (error.ptr != nullptr) return std::unexpected(KeychainError{call.describe(error.ptr)});
      return {};
    });
  }

  std::string describe() const override { return "системное хранилище паролей (Secret Service)"; }

  std::expected<void, KeychainError> probe() override {
    return run([on_bus = on_bus_](AsyncCall& call) -> Done {
      auto opened = open_service(call, *on_bus);
      if (!opened) return std::unexpected(opened.error());
      g_object_unref(*opened);
      return {};
    });
  }

 private:
  // A cancelled unlock prompt normally ends within a round trip to the service.
  static constexpr std::chrono::milliseconds kCancelGrace{2000};

  // Runs `op` on a thread of its own and waits for its answer until the bound and the
  // cancel's grace are over; one operation at a time. An operation given up keeps its
  // thread, which frees what its calls hold once they end. Until then no new call is made:
  // a second unlock while a dismissed prompt still pends makes gnome-keyring abort.
  template <class Op>
  auto run(Op op) -> std::invoke_result_t<Op&, AsyncCall&> {
    using Answer = std::invoke_result_t<Op&, AsyncCall&>;
    std::lock_guard lock(mutex_);
    if (given_up_ && !given_up_->ended())
      return std::unexpected(KeychainError{timeout_text(timeout_) + "; an earlier request still waits for it"});
    given_up_.reset();
    const auto deadline = std::chrono::steady_clock::now() + timeout_ + kCancelGrace;
    auto outcome = std::make_shared<Outcome<Answer>>();
    std::thread worker;
    try {
      worker = std::thread([outcome, op = std::move(op), timeout = timeout_]() mutable {
        pthread_setname_np(pthread_self(), "secret-service");
        outcome->put([&] {
          AsyncCall call(timeout);
          return op(call);
        }());
      });
    } catch (const std::system_error& e) {
      return std::unexpected(KeychainError{std::string("could not start a Secret Service call: ") + e.what()});
    }
    if (auto answer = outcome->take_by(deadline)) {
      worker.join();
      return std::move(*answer);
    }
    worker.detach();
    given_up_ = outcome;
    return std::unexpected(KeychainError{timeout_text(timeout_)});
  }

  // Runs `op` on a service proxy opened for this operation alone, with the entry's
  // attributes. Everything the operation's thread uses is its own: the store may be gone
  // before the thread ends.
  template <class Op>
  auto with_service(const std::string& service, const std::string& account, Op op)
      -> std::invoke_result_t<Op&, SecretService*, GHashTable*, AsyncCall&> {
    using Answer = std::invoke_result_t<Op&, SecretService*, GHashTable*, AsyncCall&>;
    return run([service, account, op = std::move(op), on_bus = on_bus_](AsyncCall& call) mutable -> Answer {
      auto opened = open_service(call, *on_bus);
      if (!opened) return std::unexpected(opened.error());
      Owned<GObject, unref_object> secret_service(G_OBJECT(*opened));
      Table attrs(attributes(service, account));
      return op(SECRET_SERVICE(secret_service.ptr), attrs.ptr, call);
    });
  }

  // Nothing owns org.freedesktop.secrets and no service file can start it: no call could ever
  // be answered, so say so at once instead of waiting out the time-out. Asked until it passes.
  static std::expected<void, KeychainError> check_on_bus(AsyncCall& call, std::atomic<bool>& on_bus) {
    if (on_bus) return {};
    g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), &AsyncCall::done, &call);
    Error error;
    Owned<GObject, unref_object> bus(G_OBJECT(g_bus_get_finish(call.wait(), &error.ptr)));
    if (bus.ptr == nullptr) return std::unexpected(KeychainError{"no session bus: " + call.describe(error.ptr)});
    auto ask = [&](const char* method, GVariant* args, const char* type) -> std::expected<GVariant*, KeychainError> {
      g_dbus_connection_call(G_DBUS_CONNECTION(bus.ptr), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                             -1, call.cancellable(), &AsyncCall::done, &call);
      Error failed;
      GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus.ptr), call.wait(), &failed.ptr);
      if (answer == nullptr) return std::unexpected(KeychainError{call.describe(failed.ptr)});
      return answer;
    };
    auto owned = ask("NameHasOwner", g_variant_new("(s)", kBusName), "(b)");
    if (!owned) return std::unexpected(owned.error());
    gboolean has_owner = FALSE;
    g_variant_get(*owned, "(b)", &has_owner);
    g_variant_unref(*owned);
    bool present = has_owner != FALSE;
    if (!present) {
      auto names = ask("ListActivatableNames", nullptr, "(as)");
      if (!names) return std::unexpected(names.error());
      GVariantIter* iter = nullptr;
      g_variant_get(*names, "(as)", &iter);
      const gchar* name = nullptr;
      while (!present && g_variant_iter_next(iter, "&s", &name)) present = g_strcmp0(name, kBusName) == 0;
      g_variant_iter_free(iter);
      g_variant_unref(*names);
    }
    if (!present)
      return std::unexpected(KeychainError{std::string("no Secret Service on the session bus: nothing owns ") +
                                           kBusName + " and no service file starts it"});
    on_bus = true;
    return {};
  }

  // A service proxy of our own (not libsecret's shared one), bound to this call's context.
  static std::expected<SecretService*, KeychainError> open_service(AsyncCall& call, std::atomic<bool>& on_bus) {
    if (auto present = check_on_bus(call, on_bus); !present) return std::unexpected(present.error());
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, call.cancellable(),
                        &AsyncCall::done, &call);
    Error error;
    SecretService* service = secret_service_open_finish(call.wait(), &error.ptr);
    if (service == nullptr) return std::unexpected(KeychainError{call.describe(error.ptr)});
    return service;
  }

  static GHashTable* attributes(const std::string& service, const std::string& account) {
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attrs, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(attrs, g_strdup("account"), g_strdup(account.c_str()));
    return attrs;
  }

  static std::expected<std::optional<Bytes>, KeychainError> read_item(SecretItem* item) {
    if (secret_item_get_locked(item)) return std::unexpected(KeychainError{"the keyring is locked"});
    Value value(secret_item_get_secret(item));
    if (value.ptr == nullptr) return std::unexpected(KeychainError{"the secret of the entry could not be read"});
    gsize length = 0;
    const gchar* data = secret_value_get(value.ptr, &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return std::optional<Bytes>(Bytes(bytes, bytes + length));
  }

  static constexpr const char* kBusName = "org.freedesktop.secrets";

  std::mutex mutex_;
  std::chrono::milliseconds timeout_;
  // Shared with the operations' threads.
  std::shared_ptr<std::atomic<bool>> on_bus_ = std::make_shared<std::atomic<bool>>(false);
  // The last operation given up while its thread still waited.
  std::shared_ptr<const Ending> given_up_;
};

}  // namespace

std::shared_ptr<CredentialStore> system_store(std::chrono::milliseconds timeout) {
  return std::make_shared<SystemStore>(timeout);
}

}  // namespace platform
