// The fake service's end-to-end routes: device registration, scope views, grants and
// creations. Devices it simulates have real secrets, so a test can open every grant the
// fake receives.
//
// Scopes: "org:<id>" is shared by every registered device; "me:<program>" is the bearer's
// "user:<id>:<program>", shared by that user's devices of the program. `pending` lists the
// entitled devices, the asker excepted, that lack a wrap of the current version. A
// creation is accepted only for the current version + 1, else 409 `version_conflict`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service/fake_service.hpp"

namespace test_support {

class FakeE2e {
 public:
  struct Device {
    std::string user;
    std::string module;
    std::string public_key;
    std::string secret;  // Base64; only for devices the fake simulates
  };
  struct Scope {
    std::uint64_t version = 0;
    bool rotate = false;
    std::map<std::pair<std::uint64_t, std::string>, std::string> wraps;  // (version, device) → wrapped
  };
  struct GrantPost {
    std::string scope;  // canonical
    std::string device;
    std::uint64_t version = 0;
    bool create = false;
    std::vector<std::pair<std::string, std::string>> grants;  // device, wrapped
  };

  // Adds the routes to `service`. They may still be called after this is gone (the service's
  // threads outlive it in a test fixture): a request then waits for a call in progress to end
  // and is answered 503.
  explicit FakeE2e(FakeService& service);
  ~FakeE2e();
  FakeE2e(const FakeE2e&) = delete;
  FakeE2e& operator=(const FakeE2e&) = delete;

  // Registers a simulated device with a fresh secret; returns its public key.
  std::string add_device(const std::string& user, const std::string& module, const std::string& id);
  // The space key (Base64) a simulated device gets from its wrap of (scope, version); none
  // when it has no wrap or the wrap does not open under the right additional data.
  std::optional<std::string> open_grant(const std::string& scope, std::uint64_t version, const std::string& device);

  // Runs `f` under the lock the routes take, for a change while a program may be calling.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(gate_->mutex);
    return f();
  }

  // ---- hooks (set them between a client's calls) ---------------------------------------
  std::optional<std::string> view_scope;      // the scope name the view gives instead
  std::optional<std::uint64_t> view_version;  // the version the view gives instead
  std::vector<nlohmann::json> extra_keys;     // offered keys added to every view
  std::vector<nlohmann::json> extra_pending;  // pending entries added to every view
  int conflicts = 0;                          // creations answered 409 without a change
  bool race = false;                          // another device creates first, once
  bool keep_rotating = false;                 // rotate stays set after creations

  // ---- what happened ------------------------------------------------------------------
  std::map<std::string, Device> devices;
  std::map<std::string, Scope> scopes;  // by canonical name
  std::vector<GrantPost> posts;

 private:
  bool entitled(const std::string& scope, const Device& d) const;
  std::optional<std::string> canonical(const Request& request) const;
  Response view(const std::string& scope, const std::string& asker);
  Response post(const std::string& scope, const std::string& body);

  // What the routes hold: the lock of this fake's data, and the fake while it lives.
  struct Gate {
    std::mutex mutex;
    FakeE2e* fake = nullptr;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace test_support
