// The bridge's request line: the program's JSON reader with its depth bound, and the
// recovery of a request's id from a line that does not read. Oracle: an accepted line
// reads back as written.
#include "framework/json.hpp"
#include "fuzz.hpp"

std::vector<std::string> fuzz::seeds() {
  return {R"({"id":1,"cmd":"list_cases","window":"main","args":{"filter":"Дело","limit":50}})",
          R"({"id":"x-2","cmd":"save_file","bytes":"AQID"})", R"({"id":3,"cmd":)", R"([{"id":[[[[1]]]]}])"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::text(data, size);
  if (auto j = framework::parse_json(line)) {
    const std::string written = j->dump();
    auto again = framework::parse_json(written);
    fuzz::check(again && again->dump() == written, "an accepted line reads back as written");
  }
  (void)framework::recover_member(line, "id");
  return 0;
}
