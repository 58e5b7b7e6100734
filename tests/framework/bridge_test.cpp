// The framework core through the stdio bridge: routing, permissions, plugins, async tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "framework/commands.hpp"
#include "framework/headless.hpp"
#include "framework/plugins.hpp"

namespace {

using framework::App;
using framework::Invocation;
using framework::Json;

framework::Context test_context() {
  framework::Context c;
  c.identifier = "test.framework";
  c.main_window = {.label = "main", .url = "index.html", .title = "T"};
  c.permission_sets["app"] = {"echo", "slow", "state", "length"};
  c.permission_sets["render"] = {"report"};
  c.capabilities = {
      {.identifier = "main", .windows = {"main"}, .permissions = {"app", "plugin:process", "plugin:stub"}},
      {.identifier = "render", .windows = {"render-#"}, .permissions = {"render"}, .remote_pages = true},
  };
  return c;
}

struct Output {
  std::map<std::string, Json> answers;  // by id
  std::vector<Json> events;
  std::vector<std::string> order;       // ids in answer order
};

Output parse(const std::string& text) {
  Output out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Json j = Json::parse(line);
    if (j.contains("event")) {
      out.events.push_back(j);
    } else {
      out.answers[j["id"].dump()] = j;
      out.order.push_back(j["id"].dump());
    }
  }
  return out;
}

Output run_bridge(const std::string& input, framework::Builder builder) {
  std::istringstream in(input);
  std::ostringstream out;
  EXPECT_EQ(framework::run_stdio_bridge(builder, test_context(), in, out), 0);
  return parse(out.str());
}

framework::Builder echo_builder(std::shared_ptr<std::promise<void>> release = nullptr) {
  framework::Builder b;
  b.plugin(framework::process_plugin());
  b.plugin(framework::stub_plugin("stub"));
  b.invoke_handler([release](App& app, Invocation& inv) {
    if (inv.command == "echo") {
      const Json* payload = framework::payload_json(inv.payload);
      if (payload == nullptr) {
        inv.reply.reject(Json("echo takes JSON"));
        return true;
      }
      app.emit("echoed", *payload);
      inv.reply.resolve(*payload);
      return true;
    }
    if (inv.command == "length") {
      // A command of the command table, reading its argument as the program's commands do.
      static const framework::CommandTable table = [] {
        framework::CommandTable t;
        t.add(framework::sync_command("length", [](const std::string& s) { return s.size(); },
                                      framework::arg<std::string>("s")));
        return t;
      }();
      return table.dispatch(app, inv);
    }
    if (inv.command == "slow") {
      app.runtime().spawn([inv, release] {
        release->get_future().wait();
        inv.reply.resolve(Json("slow done"));
      });
      return true;
    }
    return false;  // "state" is allowed but unknown to the handler
  });
  return b;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("fw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(BridgeTest, RoutesByPermissionThenName) {
  auto out = run_bridge(
      R"({"id":1,"cmd":"echo","args":{"a":1}})"
      "\n"
      R"({"id":2,"cmd":"nope"})"
      "\n"
      R"({"id":3,"cmd":"state"})"
      "\n"
      R"({"id":4,"cmd":"echo","window":"render-1"})"
      "\n"
      R"({"id":5,"cmd":"report","window":"main"})"
      "\n"
      R"({"id":6,"cmd":"ECHO"})"
      "\n"
      R"({"id":7,"cmd":"report","window":"render-x"})"
      "\n"
      R"({"id":8,"cmd":"plugin:stub|start"})"
      "\n"
      R"({"id":9,"cmd":"plugin:process|exit","window":"render-2"})"
      "\n"
      R"({"id":10,"cmd":"report","window":"render-12"})"
      "\n",
      echo_builder());
  EXPECT_EQ(out.answers["1"]["ok"], Json({{"a", 1}}));
  EXPECT_EQ(out.answers["2"]["err"], "Command nope not allowed by ACL");
  EXPECT_EQ(out.answers["3"]["err"], "Command state not found");
  EXPECT_EQ(out.answers["4"]["err"], "Command echo not allowed by ACL");
  EXPECT_EQ(out.answers["5"]["err"], "Command report not allowed by ACL");
  EXPECT_EQ(out.answers["6"]["err"], "Command ECHO not allowed by ACL");
  EXPECT_EQ(out.answers["7"]["err"], "Command report not allowed by ACL");
  EXPECT_EQ(out.answers["8"]["err"], "Command start not found");
  EXPECT_EQ(out.answers["9"]["err"], "Command plugin:process|exit not allowed by ACL");
  // Allowed for render windows, but the handler does not know it.
  EXPECT_EQ(out.answers["10"]["err"], "Command report not found");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], Json({{"event", "echoed"}, {"window", "*"}, {"payload", {{"a", 1}}}}));
}

TEST_F(BridgeTest, MalformedLinesAnswerWithoutStopping) {
  auto out = run_bridge("not json\n{\"id\":\"x\"}\n{\"id\":2,\"cmd\":\"echo\",\"bytes\":\"AQID\"}\n", echo_builder());
  EXPECT_EQ(out.answers["null"]["err"], "request is not a JSON object");
  EXPECT_EQ(out.answers["\"x\""]["err"], "request has no cmd string");
  // A bytes payload reaches the handler as bytes; the echo handler expects JSON.
  EXPECT_TRUE(out.answers.contains("2"));
}

// A stream that hands out a few bytes at a time, as a pipe may: lines come apart anywhere.
class TrickleBuf : public std::streambuf {
 public:
  TrickleBuf(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}

 protected:
  int_type underflow() override {
    if (at_ >= text_.size()) return traits_type::eof();
    const std::size_t n = std::min(piece_, text_.size() - at_);
    char* p = text_.data() + at_;
    setg(p, p, p + n);
    at_ += n;
    return traits_type::to_int_type(*p);
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Lines are read as std::getline cut them: a line larger than any read, a '\r' before the
// '\n', blank lines, and a last line without its '\n'.
TEST_F(BridgeTest, LinesAreCutAsGetlineCutsThemWhateverTheReadsDeliver) {
  const std::string big(1'200'000, 'x');
  const std::string input = R"({"id":1,"cmd":"echo","args":{"s":")" + big + "\"}}\n" +
                            R"({"id":2,"cmd":"echo","args":[2]})" "\r\n\n  \r\n" +
                            R"({"id":3,"cmd":"echo","args":3})";
  for (std::size_t piece : {std::size_t{7}, std::size_t{1} << 20}) {
    TrickleBuf buf(input, piece);
    std::istream in(&buf);
    std::ostringstream out;
    auto builder = echo_builder();
    ASSERT_EQ(framework::run_stdio_bridge(builder, test_context(), in, out), 0);
    auto got = parse(out.str());
    ASSERT_EQ(got.answers.size(), 3u) << piece;
    EXPECT_EQ(got.answers["1"]["ok"]["s"], big) << piece;
    EXPECT_EQ(got.answers["2"]["ok"], Json::array({2})) << piece;
    EXPECT_EQ(got.answers["3"]["ok"], 3) << piece;
  }
}

TEST_F(BridgeTest, AsyncTaskDoesNotHoldUpLaterCalls) {
  auto release = std::make_shared<std::promise<void>>();
  framework::Builder b = echo_builder(release);
  std::thread releaser([release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release->set_value();
  });
  auto out = run_bridge("{\"id\":1,\"cmd\":\"slow\"}\n{\"id\":2,\"cmd\":\"echo\",\"args\":2}\n", b);
  releaser.join();
  EXPECT_EQ(out.answers["1"]["ok"], "slow done");
  ASSERT_EQ(out.order.size(), 2u);
  EXPECT_EQ(out.order[0], "2");  // the synchronous call answered while the slow one waited
}

TEST(Runtime, RunBlockingIsAOneShotChannel) {
  framework::Runtime rt(2, 2);
  auto f = rt.run_blocking([] { return 41 + 1; });
  EXPECT_EQ(f.get(), 42);
}

TEST(StateRegistry, RegistersOncePerType) {
  framework::StateRegistry r;
  EXPECT_TRUE(r.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(r.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*r.try_get<int>(), 1);
  EXPECT_EQ(r.try_get<double>(), nullptr);
}

}  // namespace

namespace {

// Lines that cannot be served whole are answered under their id, and the next line is served.
TEST_F(BridgeTest, HostileLinesAreAnsweredUnderTheirIdAndTheNextIsServed) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string at_bound = std::string(framework::kMaxJsonDepth - 2, '[') + std::string(framework::kMaxJsonDepth - 2, ']');
  struct Line {
    std::string text;
    Json id;
    std::string err;  // empty: served
  } lines[] = {
      {R"({"id":1,"cmd":"echo","args":)" + deep + "}", 1, "request is nested deeper than 256 levels"},
      {R"({"cmd":"echo","args":{"n":1e400},"id":2})", 2, "request is not a JSON object"},
      {R"({"id":"three","cmd":"echo","args":{"s":"\ud800"}})", "three", "request is not a JSON object"},
      {R"({"id":{"k":[4]},"cmd":"echo","args":[1e999]})", Json{{"k", {4}}}, "request is not a JSON object"},
      {R"({"args":[1e999],"id":)", nullptr, "request is not a JSON object"},
      {R"({"id":5,"cmd":"echo","args":{"a":)" + at_bound + "}}", 5, ""},
      {R"({"id":6,"cmd":"echo","args":{}})", 6, ""},
  };
  std::string input;
  for (const auto& l : lines) input += l.text + "\n";
  std::istringstream in(input);
  std::ostringstream out;
  auto builder = echo_builder();
  EXPECT_EQ(framework::run_stdio_bridge(builder, test_context(), in, out), 0);
  std::vector<Json> answers;
  std::istringstream got(out.str());
  for (std::string line; std::getline(got, line);)
    if (Json j = Json::parse(line); !j.contains("event")) answers.push_back(j);
  ASSERT_EQ(answers.size(), std::size(lines));
  for (const auto& l : lines) {
    auto it = std::find_if(answers.begin(), answers.end(), [&](const Json& a) { return a["id"] == l.id; });
    ASSERT_NE(it, answers.end()) << l.id.dump();
    if (l.err.empty())
      EXPECT_TRUE(it->contains("ok")) << it->dump().substr(0, 200);
    else
      EXPECT_EQ((*it)["err"], l.err) << l.id.dump();
  }
}

}  // namespace

namespace {

// A text answer goes out in the line the tree would have made, and a list written in pieces
// goes out in the order of its places; a Reply without a text sink reads the text instead.
TEST_F(BridgeTest, ReadyTextAnswersAreWrittenAsTheTreeWouldBe) {
  framework::Builder b;
  b.invoke_handler([](App&, Invocation& inv) {
    if (inv.command == "echo") {
      inv.reply.resolve_text(framework::JsonText{R"({"б":[1,"ё\n"],"a":null})"});
      return true;
    }
    if (inv.command == "slow") {
      framework::JsonListWriter list(3);
      for (std::size_t place : {2, 0, 1}) {
        list.begin();
        list.buffer() += "{\"n\":" + std::to_string(place) + "}";
        list.place(place);
      }
      inv.reply.resolve_text(std::move(list).finish());
      return true;
    }
    return false;
  });
  std::istringstream in(R"({"id":"t","cmd":"echo"})" "\n" R"({"id":2,"cmd":"slow"})" "\n");
  std::ostringstream out;
  ASSERT_EQ(framework::run_stdio_bridge(b, test_context(), in, out), 0);
  std::set<std::string> lines;
  std::istringstream got(out.str());
  for (std::string line; std::getline(got, line);) lines.insert(line);
  const Json tree = {{"б", {1, "ё\n"}}, {"a", nullptr}};
  EXPECT_EQ(lines, (std::set<std::string>{Json({{"id", "t"}, {"ok", tree}}).dump(),
                                          R"({"id":2,"ok":[{"n":0},{"n":1},{"n":2}]})"}));

  Json seen;
  framework::Reply tree_only([&](bool, Json value) { seen = std::move(value); });
  tree_only.resolve_text(framework::JsonText{R"({"б":[1,"ё\n"],"a":null})"});
  EXPECT_EQ(seen, tree);
}

}  // namespace

namespace {

// Lines past the bound are answered with an error under their id when it comes first, and
// the lines after them are served; a line of exactly the bound is served.
TEST_F(BridgeTest, LinesPastTheBoundAreRefusedAndTheNextIsServed) {
  constexpr std::size_t kBound = 4096;
  auto echo_line = [](Json id, std::size_t size) {
    const std::string head = R"({"id":)" + id.dump() + R"(,"cmd":"echo","args":{"s":")";
    return head + std::string(size - head.size() - 3, 'x') + "\"}}";
  };
  const std::string late_id = R"({"cmd":"echo","args":{"s":")" + std::string(70000, 'y') + R"("},"id":4})";
  const std::string input = echo_line(1, kBound) + "\n" + echo_line(2, kBound + 1) + "\n" +
                            echo_line(3, 3u << 20) + "\r\n" + late_id + "\n" + R"({"id":5,"cmd":"echo","args":5})" +
                            "\n" + echo_line(6, kBound + 2);  // the last line, without its '\n'
  const std::string refused = "request is longer than 4096 bytes";
  for (std::size_t piece : {std::size_t{7}, std::size_t{1} << 20}) {
    TrickleBuf buf(input, piece);
    std::istream in(&buf);
    std::ostringstream out;
    auto builder = echo_builder();
    ASSERT_EQ(framework::run_stdio_bridge(builder, test_context(), in, out, {}, kBound), 0);
    auto got = parse(out.str());
    ASSERT_EQ(got.answers.size(), 6u) << piece;
    EXPECT_EQ(got.answers["1"]["ok"]["s"], std::string(kBound - 37, 'x')) << piece;
    for (const char* id : {"2", "3", "null", "6"}) EXPECT_EQ(got.answers[id]["err"], refused) << id << " " << piece;
    EXPECT_EQ(got.answers["5"]["ok"], 5) << piece;
  }
}

// The input stream of one long line made as it is read, so that the test holds none of it.
class LongLineBuf : public std::streambuf {
 public:
  LongLineBuf(std::string head, char fill, std::size_t count, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), fill_(fill), count_(count) {}

 protected:
  int_type underflow() override {
    if (!head_.empty()) {
      chunk_ = std::exchange(head_, {});
    } else if (count_ > 0) {
      chunk_.assign(std::min<std::size_t>(count_, 1 << 16), fill_);
      count_ -= chunk_.size();
    } else if (!tail_.empty()) {
      chunk_ = std::exchange(tail_, {});
    } else {
      return traits_type::eof();
    }
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::string head_, tail_, chunk_;
  char fill_;
  std::size_t count_;
};

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// How far the resident size of the process rose above where it stood while `run` ran.
std::size_t peak_rise(const std::function<void()>& run) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from now
  const std::size_t before = status_bytes("VmRSS");
  run();
  const std::size_t peak = status_bytes("VmHWM");
  return peak > before ? peak - before : 0;
}

// A line costs the reader about its own size, and the part of a line past the bound is
// dropped as it comes; afterwards the reader gives back what the long line made it take. A
// line a command reads costs at most twice its size.
TEST_F(BridgeTest, ReadingHoldsALineOnceAndNothingPastTheBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides the reader's";
#endif
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  auto run = [&](LongLineBuf& buf, std::size_t bound) {
    std::istream in(&buf);
    std::ostringstream out;
    auto builder = echo_builder();
    EXPECT_EQ(framework::run_stdio_bridge(builder, test_context(), in, out, {}, bound), 0);
    return parse(out.str());
  };
  LongLineBuf warm_up("", ' ', 0, R"({"id":1,"cmd":"echo","args":1})" "\n");
  run(warm_up, framework::kLargestRequestLine);

  // A blank line is never parsed: what it costs is the reading alone.
  LongLineBuf blank("", ' ', 32 * kMiB, "\n" R"({"id":2,"cmd":"echo","args":2})" "\n");
  Output served;
  const std::size_t blank_rise = peak_rise([&] { served = run(blank, framework::kLargestRequestLine); });
  EXPECT_EQ(served.answers["2"]["ok"], 2);
  EXPECT_LT(blank_rise, 32 * kMiB + 8 * kMiB) << blank_rise / kMiB << " MiB";

  LongLineBuf past(R"({"id":3,"cmd":"echo","args":{"s":")", 'x', 64 * kMiB,
                   "\"}}\n" R"({"id":4,"cmd":"echo","args":4})" "\n");
  Output refused;
  const std::size_t past_rise = peak_rise([&] { refused = run(past, 4 * kMiB); });
  EXPECT_EQ(refused.answers["3"]["err"], "request is longer than 4194304 bytes");
  EXPECT_EQ(refused.answers["4"]["ok"], 4);
  EXPECT_LT(past_rise, 4 * kMiB + 8 * kMiB) << past_rise / kMiB << " MiB";

  // A long line a command reads: parsed where it stands, its block given back before the
  // command copies its argument out of the parsed document.
  LongLineBuf read(R"({"id":5,"cmd":"length","args":{"s":")", 'x', 48 * kMiB,
                   "\"}}\n" R"({"id":6,"cmd":"echo","args":6})" "\n");
  Output counted;
  const std::size_t read_rise = peak_rise([&] { counted = run(read, framework::kLargestRequestLine); });
  EXPECT_EQ(counted.answers["5"]["ok"], 48 * kMiB);
  EXPECT_EQ(counted.answers["6"]["ok"], 6);
  EXPECT_LT(read_rise, 2 * 48 * kMiB + 8 * kMiB) << read_rise / kMiB << " MiB";
}

}  // namespace
