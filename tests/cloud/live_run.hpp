// The whole program run headless in-process for as long as a test needs it: commands go in
// one at a time, answers and events are read as they come, and the live channel runs on a
// clock 50 times faster than the wall's, which records the channel's back-off waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/live.hpp"
#include "lib/headless_run.hpp"

namespace live_test {

using framework::Json;
using namespace std::chrono_literals;

inline constexpr int kScale = 50;

class ScaledClock final : public dumvel::cloud::live::Clock {
 public:
  std::chrono::milliseconds real(Span span, std::chrono::milliseconds nominal) const override {
    if (span == Span::back_off) {
      std::lock_guard lock(mutex_);
      waits_.push_back(nominal);
    }
    if (span == Span::opening && full_opening) return nominal;
    return nominal / kScale;
  }
  bool full_opening = false;  // the opening's whole bound, unscaled
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::milliseconds> waits_;
};

// Standard input that blocks until the test writes a line, and ends when it closes.
class LineFeed final : public std::streambuf {
 public:
  void push(const std::string& line) {
    std::lock_guard lock(mutex_);
    pending_ += line + "\n";
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return traits_type::eof();
    current_.swap(pending_);
    pending_.clear();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_, current_;
  bool closed_ = false;
};

// Standard output split into JSON lines as the program writes them.
class LineSink final : public std::streambuf {
 public:
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(lines_); });
  }
  std::vector<Json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    for (std::streamsize i = 0; i < n; ++i) take(s[i]);
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    take(traits_type::to_char_type(c));
    return c;
  }

 private:
  void take(char c) {
    if (c != '\n') {
      partial_ += c;
      return;
    }
    lines_.push_back(Json::parse(partial_));
    partial_.clear();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string partial_;
  std::vector<Json> lines_;
};

class LiveRun : public app_test::HeadlessApp {
 protected:
  void launch() {
    thread_ = std::thread([this] {
      std::istream in(&feed_);
      std::ostream out(&sink_);
      dumvel::RunOptions options{.headless = true, .in = &in, .out = &out};
      // Registered before the setup step, which then keeps this one.
      options.with_app = [this](framework::App& app) { app.manage(std::make_shared<dumvel::cloud::LiveState>(clock)); };
      code_ = dumvel::run(options);
    });
  }
  // Ends the input and waits for the program to end; its exit code.
  int finish() {
    if (!thread_.joinable()) return code_;
    feed_.close();
    thread_.join();
    return code_;
  }
  void TearDown() override { finish(); }

  // The answer to one command: {"ok": ...} or {"err": ...}.
  Json call(const std::string& command, const Json& args = Json::object()) {
    const long id = next_id_++;
    feed_.push(Json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
    Json answer;
    const bool came = sink_.wait([&](const std::vector<Json>& lines) {
      for (const auto& line : lines)
        if (line.contains("id") && line["id"] == id) {
          answer = line;
          return true;
        }
      return false;
    }, 30s);
    EXPECT_TRUE(came) << command;
    return answer;
  }
  // The payloads of "cloud-live-event" so far.
  std::vector<Json> live_events() {
    std::vector<Json> out;
    for (const auto& line : sink_.lines())
      if (line.value("event", "") == "cloud-live-event") out.push_back(line["payload"]);
    return out;
  }
  std::vector<Json> wait_live_events(std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto seen = live_events();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      seen = live_events();
    }
    return seen;
  }

  std::shared_ptr<ScaledClock> clock = std::make_shared<ScaledClock>();

 private:
  LineFeed feed_;
  LineSink sink_;
  std::thread thread_;
  int code_ = -1;
  long next_id_ = 1;
};

}  // namespace live_test
