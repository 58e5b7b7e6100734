#include <thread>

#include "phone_records/outbox_fixture.hpp"

namespace phone_test {
namespace {

namespace seal = dumvel::phone_records::seal;

// The whole road: sealed, uploaded with progress, on the server with the sizes, no sealed
// file left; what the service holds opens with an independent reader to the sound and the
// item's header; once the desktop deleted the file, the next pass drops the item.
TEST_F(OutboxTest, SendSealsUploadsAndDropsOnceCollected) {
  const std::string sound = noise(200 * 1024 + 7);
  Outgoing item = add(sound);
  pump();

  Outgoing sent = only();
  ASSERT_EQ(sent.error, "");
  EXPECT_EQ(sent.stage, Stage::on_server);
  ASSERT_TRUE(sent.file_id);
  EXPECT_FALSE(sent.upload || sent.sealed);
  EXPECT_EQ(sent.uploaded_by, vendrix_client::testing::kAnna.id);
  EXPECT_FALSE(fs::exists(dir / (item.id + ".sealed")));
  auto stored = blobs.stored(*sent.file_id, 1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->filename, "dumvel-recording");
  EXPECT_EQ(sent.sent, stored->bytes.size());
  EXPECT_EQ(sent.total, stored->bytes.size());
  ASSERT_FALSE(progress.events.empty());
  EXPECT_EQ(progress.events.front().sent, 0u);
  EXPECT_EQ(progress.events.back().sent, stored->bytes.size());
  for (const auto& e : progress.events) {
    EXPECT_EQ(e.id, item.id);
    EXPECT_EQ(e.total, stored->bytes.size());
  }
  auto start = fake.log("/v1/m/blobs/uploads");
  ASSERT_EQ(start.size(), 1u);
  auto body = nlohmann::json::parse(start[0].body);
  EXPECT_EQ(body["filename"], "dumvel-recording");
  EXPECT_EQ(body["content_type"], "application/octet-stream");
  EXPECT_EQ(body["keep_days"], 30);
  EXPECT_EQ(body.size(), 5u);  // and size, sha256
  EXPECT_EQ(fake.hits("/v1/m/blobs/files/" + *sent.file_id + "/parts"), 1);  // asked once right after

  write_file(root / "from-service", stored->bytes);
  auto theirs = Tool::open(keys[0], root / "from-service", root / "opened");
  ASSERT_EQ(theirs.code, 0) << theirs.out;
  EXPECT_EQ(theirs.out, item.header.to_text());
  EXPECT_EQ(read_file(root / "opened"), sound);

  // Still waiting on the service: nothing changes.
  pump();
  EXPECT_EQ(only(), sent);
  // The desktop collected it.
  ASSERT_TRUE(client.delete_file(*sent.file_id));
  pump();
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(fs::exists(item.sound));
}

// A 404 without the service's record of a deletion acknowledges nothing: the sound stays,
// the item says the service lost it, and the next send uploads it again.
TEST_F(OutboxTest, AFileTheServiceLostIsKeptAndSentAgain) {
  const std::string sound = noise(1000);
  Outgoing item = add(sound);
  pump();
  const Outgoing sent = only();
  ASSERT_EQ(sent.stage, Stage::on_server);
  const std::string parts = "/v1/m/blobs/files/" + *sent.file_id + "/parts";

  // The listing fails: nothing is decided.
  fake.script("GET", parts, Script::reply(404, R"({"error":"not found"})"));
  fake.script("GET", "/v1/records", Script::reply(502, "{}"));
  pump();
  Outgoing unsure = only();
  EXPECT_EQ(unsure.error, "Сервер ответил 502");
  unsure.error = sent.error;
  EXPECT_EQ(unsure, sent);

  // The record is still live (or gone without a trace): the item starts over.
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed);
    const Outgoing before = only();
    if (!listed) blobs.forget_record(*before.file_id);
    fake.script("GET", "/v1/m/blobs/files/" + *before.file_id + "/parts", Script::reply(404, R"({"error":"x"})"));
    pump();
    Outgoing lost = only();
    EXPECT_EQ(lost.error, outbox::kNotOnServer);
    EXPECT_EQ(lost.stage, Stage::recorded);
    EXPECT_FALSE(lost.file_id || lost.upload || lost.sealed || lost.uploaded_by);
    EXPECT_EQ(lost.sent + lost.total, 0u);
    EXPECT_EQ(read_file(item.sound), sound);

    pump();
    Outgoing again = only();
    EXPECT_EQ(again.stage, Stage::on_server);
    EXPECT_EQ(again.error, "");
    ASSERT_TRUE(again.file_id);
    EXPECT_NE(*again.file_id, *before.file_id);
  }
}

TEST_F(OutboxTest, WithoutAKeyOnlyItemsThatNeedSealingWait) {
  Outgoing on_server = add("already up");
  ASSERT_TRUE(change(on_server.id, [](Outgoing& o) {
    o.file_id = "file-elsewhere";
    o.stage = Stage::on_server;
    o.error = "earlier failure";
  }));
  blobs.put("file-elsewhere", 1, {"x", 4});
  Outgoing fresh = add("needs a key");
  keys.clear();
  pump();
  auto items = queue();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].error, "earlier failure");  // a successful check keeps the earlier text
  EXPECT_EQ(items[1].error, outbox::kNeedKey);
  EXPECT_EQ(items[1].stage, Stage::recorded);
  EXPECT_EQ(fake.hits("/v1/m/blobs/files/file-elsewhere/parts"), 1);
}

// The service forgot the upload: the next pass starts a new one of the same sealed file.
TEST_F(OutboxTest, StaleUploadStartsAgain) {
  Outgoing item = add(noise(1000));
  fake.script("POST", "/v1/m/blobs/uploads/up-1/complete", Script::reply(502, "{}"));
  pump();
  Outgoing failed = only();
  ASSERT_EQ(failed.upload, "up-1");
  EXPECT_EQ(failed.stage, Stage::sending);
  EXPECT_EQ(failed.error, "Сервер ответил 502");
  const std::string sealed = read_file(*failed.sealed);

  blobs.forget_upload("up-1");
  pump();
  Outgoing stale = only();
  EXPECT_EQ(stale.error, outbox::kStale);
  EXPECT_EQ(stale.upload, std::nullopt);
  EXPECT_EQ(stale.stage, Stage::sending);
  ASSERT_TRUE(stale.sealed);
  EXPECT_EQ(read_file(*stale.sealed), sealed);

  pump();
  Outgoing done = only();
  EXPECT_EQ(done.stage, Stage::on_server);
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(blobs.stored(*done.file_id, 1)->bytes, sealed);
}

TEST_F(OutboxTest, CompletionWithoutAnIdChangesNothing) {
  add("x");
  blobs.set_complete_without_id(true);
  pump();
  Outgoing item = only();
  EXPECT_EQ(item.error, outbox::kNoFileId);
  EXPECT_EQ(item.upload, "up-1");
  EXPECT_EQ(item.stage, Stage::sending);
  EXPECT_FALSE(item.file_id);
  EXPECT_TRUE(fs::exists(*item.sealed));
}

TEST_F(OutboxTest, AFailingItemDoesNotStopThePass) {
  Outgoing broken = add("gone");
  fs::remove(broken.sound);
  Outgoing good = add("fine");
  pump();
  auto items = queue();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].error, "не удалось записать или прочитать запись: No such file or directory");
  EXPECT_EQ(items[0].stage, Stage::recorded);
  EXPECT_FALSE(items[0].sealed);
  EXPECT_EQ(items[1].stage, Stage::on_server);
}

// A 404 while another account is signed in says nothing about this account's file.
TEST_F(OutboxTest, TheCheckWaitsWhileAnotherAccountIsSignedIn) {
  add("anna's");
  pump();
  const Outgoing sent = only();
  ASSERT_EQ(sent.stage, Stage::on_server);
  client.sign_out();
  sign_in(vendrix_client::testing::kBoris);
  fake.clear_log();
  pump();
  EXPECT_EQ(only(), sent);
  EXPECT_EQ(fake.hits("/v1/m/blobs/files/" + *sent.file_id + "/parts"), 0);
}

// After the upload the item is saved before the sealed file goes: a save that fails then
// leaves the item with its upload and the file to resume from.
TEST_F(OutboxTest, SealedFileStaysUntilTheUploadIsRecorded) {
  Outgoing item = add("x");
  auto latch = hold("POST", "/v1/m/blobs/uploads/up-1/complete");
  std::thread send([&] { pump(); });
  ASSERT_TRUE(latch->wait_arrived());
  fs::create_directories(dir / "outbox.json.tmp");  // the next save fails
  latch->open();
  send.join();
  fs::remove(dir / "outbox.json.tmp");
  Outgoing after = only();
  EXPECT_EQ(after.upload, "up-1");
  ASSERT_TRUE(after.sealed);
  EXPECT_TRUE(fs::exists(*after.sealed));
}

// Adds and removals while a send runs survive it; an item removed meanwhile is not
// brought back.
TEST_F(OutboxTest, ChangesDuringASendAreKept) {
  Outgoing first = add("first");
  Outgoing doomed = add("doomed");
  auto latch = hold("POST", "/v1/m/blobs/uploads/up-1/complete");
  std::thread send([&] { pump(); });
  ASSERT_TRUE(latch->wait_arrived());
  Outgoing late = add("late");
  ASSERT_TRUE(box.remove(client, doomed.id));
  std::vector<std::thread> adders;
  std::atomic<int> added{0};
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (box.add({42, recording("many").string(), "m", "2026-12-16", 1}, "2-17/2026", "")) ++added;
      }
    });
  }
  latch->open();
  for (auto& a : adders) a.join();
  send.join();
  auto items = queue();
  ASSERT_EQ(added.load(), 40);
  ASSERT_EQ(items.size(), 42u);
  EXPECT_EQ(items[0].id, first.id);
  EXPECT_EQ(items[0].stage, Stage::on_server);
  EXPECT_EQ(items[1].id, late.id);
  EXPECT_EQ(items[1].stage, Stage::recorded);  // added after the pass listed the queue
  for (const auto& i : items) EXPECT_NE(i.id, doomed.id);
  EXPECT_FALSE(fs::exists(doomed.sound));
}

}  // namespace
}  // namespace phone_test
