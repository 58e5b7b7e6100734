// What every clone of a client shares: the agent, the stores, the state and the locks.
#pragma once

#include <memory>
#include <mutex>

#include "agent.hpp"
#include "vendrix_client/client.hpp"

namespace vendrix_client::client {

struct Client::Shared {
  Shared(std::string user_agent, std::shared_ptr<SecretStore> session, std::shared_ptr<SecretStore> sso)
      : agent(std::move(user_agent), Settings{}), session(std::move(session)), sso(std::move(sso)),
        keys(std::make_shared<MemoryStore>()) {}

  Agent agent;
  std::shared_ptr<SecretStore> session;
  std::shared_ptr<SecretStore> sso;
  Keys keys;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  std::mutex state_mutex;
  State state;
  std::mutex refresh_mutex;
};

// A trimmed copy (Unicode white space at both ends).
std::string trimmed(std::string_view text);
// A request body of text members.
json::Value text_object(std::initializer_list<std::pair<const char*, std::string>> members);

}  // namespace vendrix_client::client
