// The command layer through the headless bridge, with test-only commands joined in-process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "lib/run.hpp"
#include "support/child.hpp"

namespace {

using framework::app;
using framework::arg;
using framework::async_command;
using framework::state;
using framework::sync_command;
using framework::Json;

// No code gives a value of this type to the application, so a command that asks for it as state
// must be refused.
struct NeverManaged {};

// These join the real commands in the same table. Each one exposes a single part of argument
// handling: one integer, mixed types, state, no data arguments, and failure.
void add_test_commands(framework::CommandTable& t) {
  t.add(sync_command("t_int", [](std::int64_t id) { return id; }, arg<std::int64_t>("id")));
  // The key is the name given to arg(), not the lambda's parameter: "caseId" fills `a`. A missing
  // `d` and a null `d` both arrive as nullopt and are answered as null.
  t.add(sync_command(
      "t_all",
      [](std::int64_t a, bool b, const std::string& c, const std::optional<std::string>& d) {
        return Json{{"a", a}, {"b", b}, {"c", c}, {"d", d ? Json(*d) : Json(nullptr)}};
      },
      arg<std::int64_t>("caseId"), arg<bool>("b"), arg<std::string>("c"), arg<std::optional<std::string>>("d")));
  // The body never runs, because the state cannot be resolved.
  t.add(sync_command("t_state", [](NeverManaged&, std::int64_t) { return 0; }, state<NeverManaged>("db"),
                     arg<std::int64_t>("id")));
  // A command that returns nothing is answered with null under "ok".
  t.add(sync_command("t_none", [](framework::App&) {}, app()));
  // The unexpected value of the returned std::expected becomes the text under "err".
  t.add(sync_command("t_fail", []() -> std::expected<int, std::string> { return std::unexpected("Не вышло"); }));
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application runs inside this process and reads its environment, so the isolated paths
    // must be set before run(). The last argument overwrites values left by an earlier test.
    for (const auto& [k, v] : test_support::isolated_env(dir_.path())) setenv(k.c_str(), v.c_str(), 1);
  }

  // Runs the whole application headless on `input`; answers keyed by their id's JSON text.
  std::map<std::string, Json> run(const std::string& input) {
    // Each input line is one JSON request, and the end of the string ends the run.
    std::istringstream in(input);
    std::ostringstream out;
    dumvel::RunOptions options{.headless = true, .in = &in, .out = &out, .extend_commands = add_test_commands};
    // The run is synchronous: when it returns, `out` holds all the answers.
    EXPECT_EQ(dumvel::run(options), 0);
    std::map<std::string, Json> answers;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line);
      // Event lines are not answers to a request and are skipped. The key is the id as JSON text,
      // so the number 1 becomes "1". Looking up an id that got no answer yields null, so the
      // comparison fails instead of crashing.
      if (!j.contains("event")) answers[j["id"].dump()] = j;
    }
    return answers;
  }

  test_support::TempDir dir_;
};

TEST_F(Dispatch, ArgumentRefusalsHaveTheirExactTexts) {
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string p = "invalid args `id` for command `t_int`: ";
  // Keys are case-sensitive, so "ID" is not "id". A number written with a fraction or an exponent
  // is a floating point even if it is whole: 7.0 is refused, and 1e3 is echoed as 1000.0.
  // 9223372036854775808 is one above the largest i64, so its value is at fault, not its type.
  const std::vector<Case> cases = {
      {R"({})", p + "command t_int missing required key id"},
      {R"({"ID": 7})", p + "command t_int missing required key id"},
      {R"({"id": null})", p + "invalid type: null, expected i64"},
      {R"({"id": 7.5})", p + "invalid type: floating point `7.5`, expected i64"},
      {R"({"id": 7.0})", p + "invalid type: floating point `7.0`, expected i64"},
      {R"({"id": 1e3})", p + "invalid type: floating point `1000.0`, expected i64"},
      {R"({"id": 9223372036854775808})", p + "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id": "7"})", p + "invalid type: string \"7\", expected i64"},
      {R"({"id": true})", p + "invalid type: boolean `true`, expected i64"},
      {R"({"id": [7]})", p + "invalid type: sequence, expected i64"},
      {R"({"id": {}})", p + "invalid type: map, expected i64"},
  };
  std::string input;
  // The index serves as the request id, so each answer is found by its case whatever the order of
  // the output lines.
  for (std::size_t i = 0; i < cases.size(); ++i)
    input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"t_int","args":)" + cases[i].args + "}\n";
  auto answers = run(input);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    EXPECT_EQ(answers[std::to_string(i)]["err"], cases[i].error);
  }
}

TEST_F(Dispatch, FirstFailingParameterWinsAndStatesComeFirst) {
  auto answers = run(
      R"({"id":1,"cmd":"t_all","args":{"caseId":"x","b":1,"c":2}})"
      "\n"
      R"({"id":2,"cmd":"t_all","args":{"case_id":1,"b":true,"c":"s"}})"
      "\n"
      R"({"id":3,"cmd":"t_all","args":{"caseId":-9223372036854775808,"b":false,"c":"s","extra":1}})"
      "\n"
      R"({"id":4,"cmd":"t_all","args":{"caseId":1,"b":true,"c":null}})"
      "\n"
      R"({"id":5,"cmd":"t_all","args":{"caseId":1,"b":true,"c":"","d":5}})"
      "\n"
      R"({"id":6,"cmd":"t_state","args":{"id":"bad"}})"
      "\n"
      R"({"id":7,"cmd":"t_int","bytes":"AQID"})"
      "\n"
      R"({"id":8,"cmd":"t_none","bytes":"AQID"})"
      "\n"
      R"({"id":9,"cmd":"t_fail"})"
      "\n"
      R"({"id":10,"cmd":"t_all","args":{"caseId":1,"b":true,"c":"s","d":null}})"
      "\n");
  // b and c are wrong as well, but checking stops at the first bad parameter in declared order.
  EXPECT_EQ(answers["1"]["err"], "invalid args `caseId` for command `t_all`: invalid type: string \"x\", expected i64");
  // Keys are not converted between naming styles: "case_id" does not count as "caseId".
  EXPECT_EQ(answers["2"]["err"], "invalid args `caseId` for command `t_all`: command t_all missing required key caseId");
  // The smallest i64 is accepted, the unknown key "extra" is ignored, and the absent `d` becomes
  // null.
  EXPECT_EQ(answers["3"]["ok"], Json({{"a", INT64_MIN}, {"b", false}, {"c", "s"}, {"d", nullptr}}));
  EXPECT_EQ(answers["4"]["err"], "invalid args `c` for command `t_all`: invalid type: null, expected a string");
  // An optional parameter may be missing or null, but a present value must still have the right
  // type.
  EXPECT_EQ(answers["5"]["err"], "invalid args `d` for command `t_all`: invalid type: integer `5`, expected a string");
  // The id "bad" would be refused too; the state error shows that states are resolved before
  // arguments.
  EXPECT_EQ(answers["6"]["err"],
            "state not managed for field `db` on command `t_state`. You must call `.manage()` before using this command");
  // A bytes payload has no keys, so a command that needs one is refused with a text of its own.
  EXPECT_EQ(answers["7"]["err"],
            "invalid args `id` for command `t_int`: command t_int expected a value for key id but the IPC call used a "
            "bytes payload");
  EXPECT_EQ(answers["8"]["ok"], nullptr);
  EXPECT_EQ(answers["9"]["err"], "Не вышло");
  EXPECT_EQ(answers["10"]["ok"]["d"], nullptr);
}

TEST_F(Dispatch, RealCommandsThroughTheBridge) {
  auto answers = run(
      R"({"id":1,"cmd":"set_close_to_tray","args":{"enabled":true}})"
      "\n"
      R"({"id":2,"cmd":"set_tray_tooltip","args":{"text":"Дел: 3"}})"
      "\n"
      R"({"id":3,"cmd":"plugin:recorder|start"})"
      "\n"
      R"({"id":4,"cmd":"plugin:scanner|check_permissions"})"
      "\n"
      R"({"id":5,"cmd":"unknown_thing"})"
      "\n"
      R"({"id":6,"cmd":"list_cases","window":"render-1"})"
      "\n"
      R"({"id":7,"cmd":"report_rendered_html","args":{"requestId":1,"html":""}})"
      "\n"
      R"({"id":8,"cmd":"list_cases","bytes":"AQID"})"
      "\n"
      R"({"id":9,"cmd":"get_case","args":{"caseId":7}})"
      "\n");
  // The answer is false although the request asked for true.
  EXPECT_EQ(answers["1"]["ok"], false);
  EXPECT_EQ(answers["2"]["ok"], nullptr);
  // A plugin command is refused as "not found" and named without its plugin prefix, while an
  // unknown application command is refused by the ACL.
  EXPECT_EQ(answers["3"]["err"], "Command start not found");
  EXPECT_EQ(answers["4"]["err"], "Command check_permissions not found");
  EXPECT_EQ(answers["5"]["err"], "Command unknown_thing not allowed by ACL");
  // The window decides: the same command is refused for "render-1" but succeeds in request 8,
  // which names no window. report_rendered_html is the reverse case, refused when no window is
  // named.
  EXPECT_EQ(answers["6"]["err"], "Command list_cases not allowed by ACL");
  EXPECT_EQ(answers["7"]["err"], "Command report_rendered_html not allowed by ACL");
  // A command without data arguments runs on a bytes payload.
  EXPECT_EQ(answers["8"]["ok"], Json::array());
  // The error names the key the command expects, "id", not the "caseId" that was sent.
  EXPECT_EQ(answers["9"]["err"], "invalid args `id` for command `get_case`: command get_case missing required key id");
}

}  // namespace
