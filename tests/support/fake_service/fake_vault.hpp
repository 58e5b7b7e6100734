// The personal vault of the fake service: one copy per user and module, a version that
// grows by one per upload, and the base check (409 when the base is not the current one).
// Each upload is announced as "vault.updated" on the owner's /live sockets.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/fake_service/fake_service.hpp"

namespace test_support {

class FakeVault {
 public:
  struct Copy {
    std::string blob;
    std::int64_t version = 0;
    std::string updated_at;
  };

  explicit FakeVault(FakeService& service) {
    service.route("GET", "/vault/:module", [this](const Request& r) {
      auto found = copy(r.user, r.params[0]);
      if (!found) return Response::error(404, "в хранилище пусто");
      nlohmann::json body{{"blob", found->blob}, {"version", found->version}, {"updated_at", found->updated_at}};
      return Response::json(200, body.dump());
    });
    service.route("PUT", "/vault/:module", [this, &service](const Request& r) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body["blob"].is_string() || !body["base_version"].is_number_integer())
        return Response::error(400, "bad body");
      std::int64_t version = 0;
      {
        std::lock_guard lock(mutex_);
        Copy& held = copies_[{r.user, r.params[0]}];
        if (body["base_version"].get<std::int64_t>() != held.version) return Response::error(409, "версия устарела");
        held = Copy{body["blob"].get<std::string>(), held.version + 1,
                    "2026-12-16T05:00:0" + std::to_string(held.version % 10) + "Z"};
        version = held.version;
      }
      // The owner's live sockets hear of the new copy.
      const nlohmann::json event{{"kind", "vault.updated"},
                                 {"module", r.params[0]},
                                 {"subject", {{"type", "vault"}, {"module", r.params[0]}}},
                                 {"hint", {{"version", version}}}};
      service.app_live().send_to_user(r.user, event.dump());
      return Response::json(200, nlohmann::json{{"version", version}}.dump());
    });
  }

  std::optional<Copy> copy(const std::string& user, const std::string& module = "dumvel") const {
    std::lock_guard lock(mutex_);
    auto it = copies_.find({user, module});
    if (it == copies_.end() || it->second.version == 0) return std::nullopt;
    return it->second;
  }
  void set(const std::string& user, Copy copy, const std::string& module = "dumvel") {
    std::lock_guard lock(mutex_);
    copies_[{user, module}] = std::move(copy);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Copy> copies_;
};

}  // namespace test_support
