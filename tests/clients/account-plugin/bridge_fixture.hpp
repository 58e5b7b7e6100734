// The account plugin alone in a headless application fed through the stdio bridge, with
// the fake service behind it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "account_plugin/plugin.hpp"
#include "framework/headless.hpp"
#include "support/fake_service/fake_service.hpp"

namespace account_test {

using framework::Json;
using test_support::FakeService;
using test_support::User;

// Feeds a whole batch of request lines through the bridge at once and sorts the replies by id. A
// test writes its input with line(), PluginTest::run builds a new plugin on the fake's origin and
// the two memory stores, and run_bridge expects exit code 0 before parsing the output. The fake
// and the stores belong to the fixture, so several runs in one test share them.
inline const User kAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};

struct Answers {
  std::map<int, Json> by_id;    // {"ok": …} or {"err": …}
  std::vector<int> order;       // ids in the order answered
  // at() throws for an id that got no reply, so a missing answer fails the test instead of reading
  // as an empty value.
  const Json& operator[](int id) const { return by_id.at(id); }
};

// A context whose main window holds `permissions`.
inline framework::Context context_with(std::vector<std::string> permissions) {
  framework::Context c;
  c.identifier = "com.morvanek.dumvel";
  c.version = "1.4.3";
  c.main_window = {.label = "main", .url = "index.html", .title = "T"};
  c.capabilities = {{.identifier = "main", .windows = {"main"}, .permissions = std::move(permissions)}};
  return c;
}

// One request line: {"id", "cmd": "plugin:vendrix|<command>", "args"}.
inline std::string line(int id, const std::string& command, Json args = Json::object(), const char* window = "main") {
  // dump() without indentation escapes newlines inside strings, so the request stays on one line
  // and the "\n" ends it.
  return Json{{"id", id}, {"cmd", "plugin:vendrix|" + command}, {"args", std::move(args)}, {"window", window}}.dump() +
         "\n";
}

inline Answers run_bridge(framework::Plugin plugin, framework::Context context, const std::string& input,
                          std::vector<framework::Plugin> more = {}) {
  framework::Builder builder;
  for (auto& p : more) builder.plugin(std::move(p));
  builder.plugin(std::move(plugin));
  std::istringstream in(input);
  std::ostringstream out;
  EXPECT_EQ(framework::run_stdio_bridge(builder, std::move(context), in, out), 0);
  Answers answers;
  std::istringstream lines(out.str());
  for (std::string text; std::getline(lines, text);) {
    Json j = Json::parse(text);
    // Output without an id answers no request and is skipped. A second reply to the same id would
    // replace the first in by_id but show twice in order.
    if (!j.contains("id")) continue;
    answers.by_id[j["id"].get<int>()] = j;
    answers.order.push_back(j["id"].get<int>());
  }
  return answers;
}

class PluginTest : public ::testing::Test {
 protected:
  PluginTest() { fake.add_user(kAnna); }

  framework::Plugin plugin() {
    return account_plugin::Builder("dumvel", "Dumvel").default_server(fake.origin()).stores(session, sso).build();
  }
  Answers run(const std::string& input) {
    return run_bridge(plugin(), context_with(account_plugin::all_permissions()), input);
  }

  FakeService fake;
  std::shared_ptr<vendrix_client::MemoryStore> session = std::make_shared<vendrix_client::MemoryStore>();
  std::shared_ptr<vendrix_client::MemoryStore> sso = std::make_shared<vendrix_client::MemoryStore>();
};

}  // namespace account_test
