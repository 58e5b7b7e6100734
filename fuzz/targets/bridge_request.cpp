// The bridge's request line: the program's JSON reader with its depth bound, the request
// read member by member, and the recovery of a request's id from a line that does not read.
// Oracles: an accepted line reads back as written; a line read as members is an object that
// the reader accepts, whole and member by member the same, found or read in place, and the
// same when it is parsed where it stands with other bytes after it.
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
  // The bridge parses a line where it stands, with unrelated bytes after it.
  std::string block(line);
  block.append(framework::kJsonPadding, '"');
  auto padded = framework::parse_json_members(std::string_view(block).substr(0, line.size()), true);
  if (auto members = framework::parse_json_members(line)) {
    auto j = framework::parse_json(line);
    fuzz::check(j && j->is_object() && members->tree() == *j, "members read as the whole tree");
    fuzz::check(padded && padded->tree() == *j, "a line parsed where it stands reads the same");
    for (const auto& [key, value] : j->items()) {
      const framework::Json* member = members->find(key);
      fuzz::check(member != nullptr && *member == value, "each member reads as in the tree");
      auto view = members->view(key);
      fuzz::check(view && view->tree() == value, "each member read in place is as in the tree");
      if (auto inner = members->members(key)) fuzz::check(inner->tree() == value, "an inner object reads as in the tree");
    }
  } else {
    fuzz::check(!padded, "a line parsed where it stands is taken as the same");
  }
  (void)framework::recover_member(line, "id");
  return 0;
}
