// The strict JSON reader of the service's replies, with the repeated-key folding.
// Oracle: whatever it accepts, it accepts again as written out, unchanged.
#include "fuzz.hpp"
#include "vendrix_client/json.hpp"

namespace json = vendrix_client::json;

std::vector<std::string> fuzz::seeds() {
  json::Value v = {{"id", "a1"}, {"email", "ivanov@example.ru"}, {"modules", {"cases", "sync"}},
                   {"n", -12.5e3}, {"ok", true}, {"none", nullptr}, {"text", "Дело \u2116 2-15/2024 \"\\\n"}};
  return {v.dump(), json::Value::array({v, v}).dump(2), R"({"a":1,"a":2})", "[[[[]]]]", "\"\\ud83d\\ude00\""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::text(data, size));
  if (!value) return 0;
  const std::string written = value->dump();
  auto again = json::parse(written);
  fuzz::check(again.has_value() && again->dump() == written, "an accepted value reads back as written");
  (void)json::last_wins(*value).dump();
  return 0;
}
