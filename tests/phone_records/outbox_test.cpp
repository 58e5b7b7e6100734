/*
 * These tests drive an outbox that keeps finished recordings in one folder, with their sound files
 * next to a queue file, outbox.json. They cover reading and writing the queue, adding a recording
 * and removing one at different stages of its upload. Each test gets a fresh temporary folder and
 * a client signed in to the fake service from OutboxTest. States that are hard to reach are
 * written straight into the files or set with change, and failures are provoked by putting a
 * directory where the outbox needs a file. Checks look at both the queue and the folder, because
 * the two have to agree.
 */
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "phone_records/outbox_fixture.hpp"

namespace phone_test {
namespace {

// A complete header, so that an item refused in the tests below is refused for what was added
// around it.
const std::string kHeader =
    R"({"caseId":1,"caseNumber":"2-1","caseTitle":"Т","name":"n","recordedAt":"2026-01-01","durationMs":5,"fileName":"n.m4a"})";

// The extra text is pasted in before the closing brace, so it has to begin with a comma. With an
// empty one the item has no stage.
std::string item_json(const std::string& extra) {
  return R"({"id":"a1","header":)" + kHeader + R"(,"sound":"/x/1.m4a")" + extra + "}";
}

// ---- the queue file -----------------------------------------------------------------

TEST_F(OutboxTest, QueueFileReadsLenientlyOnOrderAndOptionsStrictlyOtherwise) {
  struct Case {
    std::string text;
    // Zero stands for a text that reads as an empty queue without an error, since queue() throws
    // when list fails.
    std::size_t items;
  };
  // The second case has its keys in another order, an unknown key "future" and blanks after the
  // array, and still reads. Null is accepted for "sealed", which is optional, but refused for
  // "error", which has to be text.
  for (const Case& c : {
           Case{"[" + item_json(R"(,"stage":"recorded")") + "]", 1},
           Case{R"([{"stage":"onServer","future":{"a":1},"sound":"/s","id":"b","header":)" + kHeader +
                    R"(,"fileId":"f","sent":9,"total":9,"error":"x","sealed":null}]  )",
                1},
           Case{"[]", 0},
           Case{"[" + item_json("") + "]", 0},                                    // no stage
           Case{"[" + item_json(R"(,"stage":"uploaded")") + "]", 0},             // unknown stage
           Case{"[" + item_json(R"(,"stage":"recorded","sent":-1)") + "]", 0},   // wrong type
           Case{"[" + item_json(R"(,"stage":"recorded","error":null)") + "]", 0},
           Case{"[" + item_json(R"(,"stage":"recorded","stage":"sending")") + "]", 0},  // repeated key
           Case{"[" + item_json(R"(,"stage":"recorded")") + "] []", 0},          // trailing text
           Case{"{}", 0},
       }) {
    SCOPED_TRACE(c.text);
    // write_file does not report a failed open. Without the folder nothing would be written, and
    // the cases that expect zero items would pass on an absent file.
    fs::create_directories(dir);
    write_file(dir / "outbox.json", c.text);
    EXPECT_EQ(queue().size(), c.items);
  }
  // Just the four keys id, header, sound and stage are given here; the checks below pin what the
  // absent ones default to.
  write_file(dir / "outbox.json", "[" + item_json(R"(,"stage":"recorded")") + "]");
  const Outgoing read = only();
  EXPECT_EQ(read.stage, Stage::recorded);
  EXPECT_EQ(read.sealed, std::nullopt);
  EXPECT_EQ(read.upload, std::nullopt);
  EXPECT_EQ(read.file_id, std::nullopt);
  EXPECT_EQ(read.sent, 0u);
  EXPECT_EQ(read.total, 0u);
  EXPECT_EQ(read.error, "");
}

TEST_F(OutboxTest, SavedQueueIsIndentedWithEveryKey) {
  Outgoing item = add("sound");
  const std::string text = read_file(dir / "outbox.json");
  // The file holds exactly what to_text gives, with nothing before or after it.
  EXPECT_EQ(text, outbox::to_text({item}));
  // Pins two spaces of indentation for each level and the order in which an item begins: id, then
  // header with caseId first.
  EXPECT_NE(text.find("\n  {\n    \"id\": \"" + item.id + "\",\n    \"header\": {\n      \"caseId\": 42,"),
            std::string::npos);
  // Options without a value are written as null and not left out, and uploadedBy closes the item.
  EXPECT_NE(text.find("\"sealed\": null,\n    \"upload\": null,\n    \"fileId\": null,\n    \"sent\": 0,\n    "
                      "\"total\": 0,\n    \"error\": \"\",\n    \"uploadedBy\": null\n  }\n]"),
            std::string::npos);
  // A save goes through this temporary file, which must be gone once the save has succeeded.
  EXPECT_FALSE(fs::exists(dir / "outbox.json.tmp"));
}

// Building the box does not create its folder, so list runs here on a path that does not exist.
TEST_F(OutboxTest, MissingFolderIsAnEmptyQueue) { EXPECT_TRUE(queue().empty()); }

// A queue that cannot be read is kept aside before the next save writes a new one.
TEST_F(OutboxTest, DamagedQueueFileIsKeptAside) {
  fs::create_directories(dir);
  // No stage is called "lost", so the queue counts as damaged although the JSON itself is well
  // formed.
  const std::string damaged = "[" + item_json(R"(,"stage":"lost")") + "]";
  write_file(dir / "outbox.json", damaged);
  Outgoing item = add("sound");
  EXPECT_EQ(only().id, item.id);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The name of the kept file goes on after this prefix, so it is found by the prefix and then
    // compared by its content.
    if (e.path().filename().string().starts_with("outbox.json.damaged-")) kept.push_back(read_file(e.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
}

// Only a missing file is an empty queue: a read error fails every command and writes
// nothing, so the queued recordings are all there once the file reads again.
TEST_F(OutboxTest, AQueueThatCannotBeReadIsAnErrorAndNothingIsWritten) {
  const Outgoing a = add("a");
  const Outgoing b = add("b");
  // The real queue moves out of the folder, so that a directory can take its name now and the file
  // can be put back at the end.
  fs::rename(dir / "outbox.json", root / "queue");
  fs::create_directory(dir / "outbox.json");  // opens, and every read fails
  // Comparing the names before and after the failing calls shows a left-over temporary file, a
  // copy put aside or a sound moved in.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  const auto before = names();

  const fs::path sound = recording("new");
  auto added = box.add({42, sound.string(), "x", "2026-12-16", 1}, "2-17/2026", "");
  ASSERT_FALSE(added);
  // The error is the fixed text followed by the system's own message for reading a directory.
  EXPECT_EQ(added.error(), std::string(outbox::kUnreadable) + "Is a directory");
  // The new recording is still at its old path, so the failed add did not take it away.
  EXPECT_EQ(read_file(sound), "new");
  auto removed = box.remove(client, a.id);
  EXPECT_FALSE(removed);
  auto pumped = box.pump(client, keys, progress.callback());
  ASSERT_FALSE(pumped);
  EXPECT_EQ(pumped.error(), added.error());
  EXPECT_FALSE(box.list());
  EXPECT_FALSE(box.save({}));
  EXPECT_EQ(names(), before);
  EXPECT_TRUE(fs::exists(a.sound) && fs::exists(b.sound));

  fs::remove(dir / "outbox.json");
  fs::rename(root / "queue", dir / "outbox.json");
  // With the file back in place both items compare equal to what add returned, field by field.
  EXPECT_EQ(queue(), (outbox::Items{a, b}));
}

// ---- adding ---------------------------------------------------------------------------

TEST_F(OutboxTest, AddMovesTheSoundAndQueuesItUnderTheCase) {
  struct Case {
    std::string file;
    std::string name;
    // The name as it should be stored: without surrounding blanks and text direction marks, and
    // replaced by a default word when nothing is left.
    std::string stored_name;
    std::string ext;
  };
  // U+3000 is a wide blank, which is trimmed like the ASCII ones; U+202E and U+202C switch the
  // text direction and are invisible. An extension keeps its letter case, as in "WAV", while a
  // file with no extension or with only a final dot gets "m4a".
  for (const Case& c : {Case{"a.m4a", "  Встреча с клиентом \u3000", "Встреча с клиентом", "m4a"},
                        Case{"a.m4a", " \t ", "Запись", "m4a"}, Case{"noext", "x", "x", "m4a"},
                        Case{"a.WAV", "x", "x", "WAV"},
                        Case{"dot.", "x", "x", "m4a"},
                        Case{"a.m4a", " \u202Eвонзар\u202C ", "вонзар", "m4a"}}) {
    SCOPED_TRACE(c.file);
    const fs::path sound = recording("bytes of " + c.file, c.file);
    auto item = box.add({42, sound.string(), c.name, "2026-12-16", 61'000}, "2-17/2026", "");
    ASSERT_TRUE(item) << item.error();
    EXPECT_FALSE(fs::exists(sound));
    EXPECT_EQ(read_file(item->sound), "bytes of " + c.file);
    const fs::path moved = item->sound;
    EXPECT_EQ(moved.parent_path(), dir);
    // The moved sound gets a new name of 16 characters, so recordings with equal file names do not
    // meet in the folder. The id is a separate value of 32 hex digits.
    EXPECT_EQ(moved.stem().string().size(), 16u);
    EXPECT_EQ(moved.extension().string(), "." + c.ext);
    EXPECT_EQ(item->id.size(), 32u);
    EXPECT_EQ(item->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The case number and title come from the separate arguments of add. The file name is built
    // from the cleaned name and the extension, not from the path of the sound: the first case
    // gives "Встреча с клиентом.m4a".
    EXPECT_EQ(item->header, (Header{42, "2-17/2026", "", c.stored_name, "2026-12-16", 61'000,
                                          c.stored_name + "." + c.ext}));
    EXPECT_EQ(item->stage, Stage::recorded);
    EXPECT_FALSE(item->sealed || item->upload || item->file_id);
    EXPECT_EQ(item->sent + item->total, 0u);
    EXPECT_EQ(item->error, "");
    EXPECT_EQ(queue().back(), *item);
  }
  // Each of the six cases adds to the same box, which is why back() above is the item just added.
  EXPECT_EQ(queue().size(), 6u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the owner may enter the folder that holds the recordings.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(OutboxTest, AddThatCannotSaveMovesTheSoundBack) {
  const fs::path sound = recording("precious");
  fs::create_directories(dir / "outbox.json.tmp");  // the save's temporary file cannot be made
  auto item = box.add({42, sound.string(), "x", "2026-12-16", 1}, "2-17/2026", "");
  ASSERT_FALSE(item);
  // The sound is moved before the queue is saved, so a failed save has to bring it back or the
  // recording would be lost to its owner.
  EXPECT_EQ(read_file(sound), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // only the blocker

  // The save is still blocked here, yet the error names the absent file: a missing sound is met
  // before the queue is written.
  auto missing = box.add({42, (root / "absent.m4a").string(), "x", "2026-12-16", 1}, "2-17/2026", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "запись не сохранилась: No such file or directory");
}

// A folder, a FIFO, a device or a link is refused before anything moves (a FIFO would
// never answer, a link to /dev/zero would be copied until the disk is full).
TEST_F(OutboxTest, AddTakesOnlyARegularFileAndLeavesAnythingElseWhereItWas) {
  const fs::path folder = root / "folder.m4a";
  fs::create_directories(folder);
  // The folder has something in it, so the check at the end can show that its content stayed as
  // well.
  write_file(folder / "inside.m4a", "x");
  const fs::path fifo = root / "fifo.m4a";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path to_zero = root / "zero.m4a";
  fs::create_symlink("/dev/zero", to_zero);
  const fs::path to_file = root / "file-link.m4a";
  // This link leads to an ordinary file and is refused all the same: the path itself has to be a
  // regular file, not what it points to.
  fs::create_symlink(recording("real"), to_file);
  for (const fs::path& p : {folder, fifo, to_zero, to_file, fs::path("/dev/null")}) {
    SCOPED_TRACE(p);
    auto item = box.add({42, p.string(), "x", "2026-12-16", 1}, "2-17/2026", "");
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error(), outbox::kNotAFile);
    // symlink_status looks at the link itself, so a link counts as present whatever its target is.
    EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
  }
  EXPECT_TRUE(fs::exists(folder / "inside.m4a"));
  EXPECT_TRUE(fs::is_symlink(to_file));
  // The refusal comes so early that even the outbox folder has not been created.
  EXPECT_FALSE(fs::exists(dir));
}

// ---- withdrawing ----------------------------------------------------------------------

// The queue is rewritten before the files go: a remove that cannot save keeps the item with
// its sound and sealed file, so it can still be sent or removed.
TEST_F(OutboxTest, ARemoveWhoseRewriteFailsKeepsTheItemWithItsFiles) {
  const Outgoing a = add("a");
  const Outgoing b = add("b");
  // This only records the path in the item; the sealed file itself is written by hand on the next
  // line.
  ASSERT_TRUE(change(a.id, [](Outgoing& o) { o.sealed = o.sound + ".sealed"; }));
  write_file(a.sound + ".sealed", "sealed");
  fs::create_directories(dir / "outbox.json.tmp");  // the save's temporary file cannot be made
  ASSERT_FALSE(box.remove(client, a.id));
  EXPECT_EQ(queue().size(), 2u);
  EXPECT_EQ(read_file(a.sound), "a");
  EXPECT_EQ(read_file(a.sound + ".sealed"), "sealed");

  fs::remove(dir / "outbox.json.tmp");
  // Once the save can succeed, the same call works and returns the queue that remains.
  EXPECT_EQ(box.remove(client, a.id).value(), outbox::Items{b});
  EXPECT_EQ(queue(), outbox::Items{b});
  EXPECT_FALSE(fs::exists(a.sound) || fs::exists(a.sound + ".sealed"));
}

TEST_F(OutboxTest, RemoveInEachStage) {
  // Recorded: only local files.
  Outgoing recorded = add("r");
  ASSERT_TRUE(box.remove(client, recorded.id));
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(fs::exists(recorded.sound));

  // An unknown id changes nothing and calls nobody.
  Outgoing kept = add("k");
  // Signing in and earlier steps have already made requests, so the log is cleared to show only
  // those of the next remove.
  fake.clear_log();
  ASSERT_TRUE(box.remove(client, "no-such-id"));
  EXPECT_EQ(queue(), std::vector<Outgoing>{kept});
  EXPECT_TRUE(fake.log().empty());
  ASSERT_TRUE(box.remove(client, kept.id));

  // Sending: the open upload is cancelled; a failing cancel does not stop the removal.
  for (bool cancel_fails : {false, true}) {
    Outgoing item = add("s");
    ASSERT_TRUE(change(item.id, [](Outgoing& o) {
      o.sealed = o.sound + ".sealed";
      o.upload = "up-x";
      o.stage = Stage::sending;
    }));
    // only() throws unless exactly one item is queued, so it also proves that the round before
    // left nothing behind.
    write_file(*only().sealed, "sealed");
    // In the second round the service answers the cancel with 500; the checks after it are the
    // same for both rounds.
    if (cancel_fails) fake.script("DELETE", "/v1/m/blobs/uploads/up-x", Script::reply(500, "{}"));
    fake.clear_log();
    ASSERT_TRUE(box.remove(client, item.id));
    // One request shows that the cancel was really sent and, when it failed, was not repeated.
    EXPECT_EQ(fake.hits("/v1/m/blobs/uploads/up-x"), 1);
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(fs::exists(item.sound + ".sealed"));
  }

  // On the server: the stored file is deleted; 404 counts as done, another failure keeps it.
  blobs.put("file-9", 1, {"x", 4});
  Outgoing stored = add("o");
  ASSERT_TRUE(change(stored.id, [](Outgoing& o) {
    o.file_id = "file-9";
    o.stage = Stage::on_server;
  }));
  // Serves one request only: the first remove gets the 503, and the second one below reaches the
  // stored file.
  fake.script("DELETE", "/v1/m/blobs/files/file-9", Script::reply(503, R"({"error":"занято","code":"busy"})"));
  auto failed = box.remove(client, stored.id);
  ASSERT_FALSE(failed);
  // The service's own message is shown to the user, with its first letter made a capital.
  EXPECT_EQ(failed.error(), "Занято");
  EXPECT_EQ(queue().size(), 1u);
  // While the stored file cannot be deleted, the item and its sound both stay, so the removal can
  // be tried again.
  EXPECT_TRUE(fs::exists(stored.sound));
  ASSERT_TRUE(box.remove(client, stored.id));
  EXPECT_TRUE(blobs.file_ids().empty());
  EXPECT_TRUE(queue().empty());

  Outgoing gone = add("g");
  // Nothing was ever put under this id, which makes it the 404 case named above.
  ASSERT_TRUE(change(gone.id, [](Outgoing& o) { o.file_id = "file-already-gone"; }));
  ASSERT_TRUE(box.remove(client, gone.id));
  EXPECT_TRUE(queue().empty());
}

}  // namespace
}  // namespace phone_test
