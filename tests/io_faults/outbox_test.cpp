// The phone outbox on a failing disk, through the program: each call on the outbox folder
// and the recorder's folder fails in turn while a queue of two is listed, added to, withdrawn
// from and sent. After every point the restarted queue is what the answer said, every file
// in the outbox folder belongs to a queued item, and a recording is either queued or back
// where the recorder left it. Then a disk gone read-only under an add, and a failing lstat
// under app_file_path.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "faults.hpp"
#include "framework/json.hpp"
#include "phone_records/outbox.hpp"
#include "support/app_session.hpp"
#include "support/fake_service/fake_blobs.hpp"
#include "support/sample_case.hpp"

namespace io_faults {
namespace {

namespace fs = std::filesystem;
namespace outbox = dumvel::phone_records::outbox;
using framework::Json;
using test_support::Answer;
using test_support::AppSession;

const test_support::User kOutboxAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};
const std::string kNewSound = "the sound of the new recording";

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

struct OutboxHome {
  fs::path root;
  fs::path data() const { return root / "credentials" / "data" / "com.morvanek.dumvel"; }
  fs::path outbox() const { return data() / outbox::kFolder; }
  fs::path recorder() const { return root / "recorder"; }
  fs::path new_sound() const { return recorder() / "new.m4a"; }
};

// The service the program sends to, for the whole run of the suite.
struct Service {
  test_support::FakeService fake;
  test_support::FakeBlobs blobs{fake};
  Service() {
    fake.add_user(kOutboxAnna);
    blobs.set_part_size(64 * 1024);
  }
};
Service& service() {
  static Service s;
  return s;
}

Answer must(AppSession& app, const std::string& cmd, const Json& args = Json::object()) {
  auto answer = app.call(cmd, args);
  if (!answer.ok) throw std::runtime_error(cmd + ": " + answer.error());
  return answer;
}

void sign_in(AppSession& app) {
  must(app, "plugin:vendrix|sign_in",
       {{"server", service().fake.origin()}, {"email", kOutboxAnna.email}, {"password", kOutboxAnna.password}});
}

// Signed in, the recordings key learnt, a case with two recordings queued and a third one
// waiting in the recorder's folder. Made once through the program.
const OutboxHome& prepared_outbox() {
  static test_support::TempDir dir;
  static const OutboxHome home = [] {
    OutboxHome h{dir.path()};
    AppSession app(h.root.string());
    auto created = must(app, "create_case", {{"case", Json(test_support::sample_case())}});
    sign_in(app);
    must(app, "recordings_key_learn", {{"passphrase", "пароль синхронизации"}});
    for (const char* name : {"first", "second"}) {
      write_bytes(h.recorder() / (std::string(name) + ".m4a"), std::string("the sound of the ") + name + " recording");
      must(app, "phone_outbox_add",
           {{"caseId", created.value["id"]}, {"sound", (h.recorder() / (std::string(name) + ".m4a")).string()},
            {"name", name}, {"recordedAt", "2026-12-16"}, {"durationMs", 1000}});
    }
    write_bytes(h.new_sound(), kNewSound);
    return h;
  }();
  return home;
}

// A fresh copy of the prepared home; the queue's paths point into the copy.
OutboxHome copy_of_prepared_outbox(const fs::path& root) {
  const OutboxHome& from = prepared_outbox();
  for (const char* part : {"credentials", "recorder"})
    fs::copy(from.root / part, root / part, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const OutboxHome home{root};
  std::string text = read_bytes(home.outbox() / outbox::kFile);
  const std::string was = from.root.string(), now = root.string();
  for (auto at = text.find(was); at != std::string::npos; at = text.find(was, at + now.size()))
    text.replace(at, was.size(), now);
  write_bytes(home.outbox() / outbox::kFile, text);
  return home;
}

std::optional<Json> listed(AppSession& app) {
  auto answer = app.call("phone_outbox");
  return answer.ok ? std::optional(answer.value) : std::nullopt;
}

// Every file in the outbox folder is the sound or the sealed file of a queued item, and
// nothing temporary or kept aside is left.
void every_file_is_queued(const OutboxHome& home, const Json& queue, const std::string& context) {
  std::set<std::string> owned;
  for (const auto& item : queue) {
    owned.insert(item["sound"].get<std::string>());
    owned.insert((home.outbox() / (item["id"].get<std::string>() + ".sealed")).string());
  }
  for (const auto& e : fs::directory_iterator(home.outbox())) {
    if (e.path().filename() == outbox::kFile) continue;
    EXPECT_TRUE(owned.contains(e.path().string())) << context << ": " << e.path() << " is queued nowhere";
  }
  for (const auto& item : queue) EXPECT_TRUE(fs::exists(item["sound"].get<std::string>())) << context << item.dump();
}

// The arguments of an add of the recording waiting in the recorder's folder.
Json new_recording(const OutboxHome& h, const Json& queue) {
  return {{"caseId", queue[0]["header"]["caseId"]},
          {"sound", h.new_sound().string()},
          {"name", "new"},
          {"recordedAt", "2026-12-16"},
          {"durationMs", 1000}};
}

struct OutboxScenario {
  const char* name;
  bool writes;  // a full disk fails no read: a command that only reads is swept with EIO alone
  std::function<Answer(AppSession&, const OutboxHome&, const Json& before)> run;
  // The queue an ok answer says there is.
  std::function<Json(const Answer&, const Json& before)> queue_after;
};

std::vector<OutboxScenario> outbox_scenarios() {
  return {
      {"phone_outbox", false, [](AppSession& app, const OutboxHome&, const Json&) { return app.call("phone_outbox"); },
       [](const Answer& a, const Json&) { return a.value; }},
      {"phone_outbox_add", true,
       [](AppSession& app, const OutboxHome& h, const Json& before) {
         return app.call("phone_outbox_add", new_recording(h, before));
       },
       [](const Answer& a, const Json& before) {
         Json after = before;
         after.push_back(a.value);
         return after;
       }},
      {"phone_outbox_remove", true,
       [](AppSession& app, const OutboxHome&, const Json& before) {
         return app.call("phone_outbox_remove", {{"id", before[0]["id"]}});
       },
       [](const Answer& a, const Json&) { return a.value; }},
      {"phone_outbox_send", true,
       [](AppSession& app, const OutboxHome&, const Json&) { return app.call("phone_outbox_send"); },
       [](const Answer& a, const Json&) { return a.value; }},
  };
}

std::vector<std::string> ids_of(const Json& queue) {
  std::vector<std::string> out;
  for (const auto& item : queue) out.push_back(item["id"]);
  return out;
}

// One run with the `n`th counted call failing with `error`; false when it never fired.
bool run_point_unguarded(const OutboxScenario& s, long n, int error) {
  test_support::TempDir dir;
  const OutboxHome home = copy_of_prepared_outbox(dir.path());
  FaultDisk disk(home.root / "faults", {home.outbox(), home.recorder()});
  const std::string where = std::string(s.name) + " " + error_name(error) + " at call " + std::to_string(n);
  Json before;
  Answer answer;
  {
    AppSession app(home.root.string(), disk.env());
    // A session of its own: runs side by side would otherwise refresh one and the same.
    sign_in(app);
    before = listed(app).value_or(Json());
    EXPECT_EQ(before.size(), 2u) << where;
    disk.arm(n, error);
    answer = s.run(app, home, before);
    disk.disarm();
  }
  const std::string failed = disk.failed();
  if (failed == "- -") {
    // Past the last call: the command ran whole, and a send took both to the service.
    EXPECT_TRUE(answer.ok) << where << ": " << answer.error();
    if (answer.ok && std::string(s.name) == "phone_outbox_send") {
      for (const auto& item : answer.value) EXPECT_EQ(item["stage"], "onServer") << where << item.dump();
    }
    return false;
  }
  const std::string context = where + " (" + failed + "): " + (answer.ok ? "ok" : answer.error());

  AppSession again(home.root.string());
  const auto after = listed(again);
  again.stop();
  if (!after) {
    ADD_FAILURE() << context << ": the queue does not read after a restart";
    return true;
  }
  if (answer.ok) {
    EXPECT_EQ(*after, s.queue_after(answer, before)) << context;
  } else if (std::string(s.name) == "phone_outbox_send") {
    // Items may have moved on before the failure, and none came or went.
    EXPECT_EQ(ids_of(*after), ids_of(before)) << context;
  } else {
    EXPECT_EQ(*after, before) << context;
  }
  every_file_is_queued(home, *after, context);
  // The new recording is queued or back where the recorder left it.
  if (std::string(s.name) == "phone_outbox_add") {
    if (answer.ok) {
      EXPECT_FALSE(fs::exists(home.new_sound())) << context;
    } else {
      EXPECT_EQ(read_bytes(home.new_sound()), kNewSound) << context;
    }
  }
  return true;
}

// A program that does not answer fails the point, not the whole sweep.
bool run_outbox_point(const OutboxScenario& s, long n, int error) {
  try {
    return run_point_unguarded(s, n, error);
  } catch (const std::exception& e) {
    ADD_FAILURE() << s.name << " " << error_name(error) << " at call " << n << ": " << e.what();
    return true;
  }
}

long sweep_outbox(const OutboxScenario& s, int error) {
  return sweep_points([&](long n) { return run_outbox_point(s, n, error); });
}

class OutboxFaultSweep : public ::testing::TestWithParam<OutboxScenario> {};

TEST_P(OutboxFaultSweep, EveryCallFailsInTurn) {
  (void)prepared_outbox();
  for (int error : {EIO, ENOSPC}) {
    if (error == ENOSPC && !GetParam().writes) continue;
    const long n = sweep_outbox(GetParam(), error);
    EXPECT_GT(n, 0) << "the shim saw no call";
    std::printf("%s %s: %ld points\n", GetParam().name, error_name(error), n);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, OutboxFaultSweep, ::testing::ValuesIn(outbox_scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk goes read-only while a recording is added: the queue cannot be written, nor can
// the sound go back. The answer says where the recording is, and it is there, whole.
TEST(OutboxFaults, AnAddOnADiskGoneReadOnlySaysWhereTheRecordingIs) {
  test_support::TempDir dir;
  const OutboxHome home = copy_of_prepared_outbox(dir.path());
  FaultDisk disk(home.root / "faults", {home.outbox(), home.recorder()});
  AppSession app(home.root.string(), disk.env());
  const Json before = listed(app).value();
  disk.arm(2, EROFS, "rename", FaultDisk::Mode::stays);  // the move in passes, the queue's rename and all after it fail
  auto answer = app.call("phone_outbox_add", new_recording(home, before));
  disk.disarm();
  ASSERT_FALSE(answer.ok);
  const std::string error = answer.error();
  const auto at = error.find(outbox::kLeftAt);
  ASSERT_NE(at, std::string::npos) << error;
  EXPECT_TRUE(error.starts_with("Read-only file system")) << error;
  const fs::path lies = error.substr(at + outbox::kLeftAt.size());
  EXPECT_EQ(lies.parent_path(), home.outbox());
  EXPECT_EQ(read_bytes(lies), kNewSound);
  EXPECT_FALSE(fs::exists(home.new_sound()));
  EXPECT_EQ(listed(app).value(), before);
}

// A failing look at a name never makes it free: app_file_path answers an error or a name
// nothing holds, whichever lstat fails.
TEST(OutboxFaults, AFailingLstatNeverYieldsAnExistingName) {
  test_support::TempDir dir;
  const OutboxHome home = copy_of_prepared_outbox(dir.path());
  const fs::path documents = home.data() / "files" / "documents";
  write_bytes(documents / "a.txt", "taken");
  write_bytes(documents / "a (1).txt", "taken too");
  FaultDisk disk(home.root / "faults", {home.data()});
  AppSession app(home.root.string(), disk.env());
  long points = 0;
  for (long n = 1;; ++n) {
    disk.arm(n, EIO, "lstat");
    auto answer = app.call("app_file_path", {{"kind", "documents"}, {"name", "a.txt"}});
    disk.disarm();
    if (disk.failed() == "- -") break;
    ++points;
    if (answer.ok) {
      EXPECT_EQ(answer.value, (documents / "a (2).txt").string()) << "lstat " << n;
    } else {
      EXPECT_EQ(answer.error(), "Input/output error") << "lstat " << n;
    }
  }
  EXPECT_GE(points, 3);
}

}  // namespace
}  // namespace io_faults
