// An outbox in a temporary folder and a client signed in on the loopback fake service
// with its file store.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "clients/vendrix-client/client_fixture.hpp"
#include "phone_records/outbox.hpp"
#include "phone_records/seal_fixture.hpp"
#include "support/fake_service/fake_blobs.hpp"

namespace phone_test {

namespace outbox = dumvel::phone_records::outbox;
using outbox::Outgoing;
using outbox::Stage;
using test_support::FakeBlobs;
using test_support::FakeService;
using test_support::Script;

struct ProgressLog {
  struct Event {
    std::string id;
    std::uint64_t sent, total;
  };
  std::mutex lock;
  std::vector<Event> events;
  outbox::Progress callback() {
    return [this](const std::string& id, std::uint64_t sent, std::uint64_t total) {
      std::lock_guard l(lock);
      events.push_back({id, sent, total});
    };
  }
};

struct OutboxTest : ::testing::Test {
  test_support::TempDir tmp;
  fs::path root = tmp.path();
  fs::path dir = root / "phone-outbox";
  outbox::Outbox box{dir};
  FakeService fake;
  FakeBlobs blobs{fake};
  std::shared_ptr<vendrix_client::MemoryStore> store = std::make_shared<vendrix_client::MemoryStore>();
  vendrix_client::Client client{vendrix_client::testing::program(), store};
  std::vector<Secret> keys;
  ProgressLog progress;
  std::atomic<int> recorded{0};  // recordings are made from several threads at once

  OutboxTest() {
    fake.add_user(vendrix_client::testing::kAnna);
    fake.add_user(vendrix_client::testing::kBoris);
    blobs.set_part_size(64 * 1024);
    keys.push_back(key_of(1));
  }
  void SetUp() override { sign_in(vendrix_client::testing::kAnna); }

  void sign_in(const test_support::User& user) {
    auto r = client.sign_in(fake.origin(), user.email, user.password);
    ASSERT_TRUE(r) << r.error().message;
  }

  // A finished recording as the recorder leaves it.
  fs::path recording(const std::string& bytes, const std::string& name = "rec.m4a") {
    const fs::path p = root / (std::to_string(++recorded) + "-" + name);
    write_file(p, bytes);
    return p;
  }
  Outgoing add(const std::string& bytes, const std::string& name = "Запись 16.12 10:15") {
    auto item = box.add({42, recording(bytes).string(), name, "2026-12-16", 61'000}, "2-17/2026", "О взыскании");
    if (!item) throw std::runtime_error(item.error());
    return *item;
  }
  // Changes one item in the queue file as another program state would have left it.
  template <class F>
  bool change(const std::string& id, F f) {
    auto items = queue();
    for (auto& item : items) {
      if (item.id == id) f(item);
    }
    return box.save(items).has_value();
  }
  // The next such request waits until the latch opens.
  std::shared_ptr<test_support::Latch> hold(const std::string& method, const std::string& path) {
    auto latch = std::make_shared<test_support::Latch>();
    Script held = Script::pass();
    held.latch = latch;
    fake.script(method, path, held);
    return latch;
  }
  void pump() { ASSERT_TRUE(box.pump(client, keys, progress.callback())); }
  // The queue as listed; a read error fails the test.
  outbox::Items queue() const {
    auto items = box.list();
    if (!items) throw std::runtime_error(items.error());
    return *items;
  }
  Outgoing only() {
    auto items = queue();
    if (items.size() != 1) throw std::runtime_error("expected one item, found " + std::to_string(items.size()));
    return items[0];
  }
};

}  // namespace phone_test
