// What the cloud benchmarks start from: a database in a folder of their own and a client
// signed in as Anna on the loopback fake service, whose routes the benchmark adds.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/database.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "support/fake_service/fake_service.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_client/store.hpp"

namespace cloud_bench {

inline const test_support::User kAnna{"u-anna", "anna@example.test", "пароль", "Анна", true, {"dumvel"}};

struct SignedIn {
  // The folder is "dumvel-<name>-bench-<pid>" in the temporary folder.
  explicit SignedIn(const std::string& name) {
    std::string folder = "dumvel-";
    folder.append(name).append("-bench-").append(std::to_string(::getpid()));
    dir = std::filesystem::temp_directory_path() / folder;
    std::filesystem::create_directories(dir);
    db = dumvel::db::Database::open(dir, platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value();
    fake.add_user(kAnna);
    store->save(vendrix_client::Saved{fake.origin(), kAnna.email, kAnna.display_name, kAnna.id,
                                      fake.issue(kAnna.id).refresh}.to_text());
  }
  ~SignedIn() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::shared_ptr<dumvel::db::Database> db;
  test_support::FakeService fake;
  std::shared_ptr<vendrix_client::MemoryStore> store = std::make_shared<vendrix_client::MemoryStore>();
  vendrix_client::Client client{vendrix_client::Program{"dumvel", "Dumvel", "1.4.3"}, store};
};

}  // namespace cloud_bench
