// The bridge's request line: the program's JSON reader with its depth bound, the request
// read member by member, and the recovery of a request's id from a line that does not read.
// Oracles: an accepted line reads back as written; a line read as members is an object that
// the reader accepts, whole and member by member the same, found or read in place, and the
// same when it is parsed where it stands with other bytes after it; each argument reads in
// place as a command's types exactly as from its tree.
#include "db/models/models.hpp"
#include "framework/arg_read.hpp"
#include "framework/json.hpp"
#include "fuzz.hpp"

namespace {

namespace models = dumvel::db::models;

// An argument read where it stands is what its tree reader gives, and it is read so
// whenever the tree reader takes it.
template <class T>
void reads_alike(const framework::JsonView& view, const framework::Json& tree) {
  auto fast = framework::ArgReader<T>::read_view(view);
  auto slow = framework::ArgReader<T>::read(tree);
  fuzz::check(fast.has_value() == slow.has_value(), "an argument reads in place exactly when its tree does");
  if (fast && slow) fuzz::check(*fast == *slow, "an argument read in place is the one its tree gives");
}

void arguments_read_alike(const framework::JsonMembers& args, const framework::Json& tree) {
  for (const auto& [key, value] : tree.items()) {
    auto view = args.view(key);
    fuzz::check(view.has_value(), "an argument is found in place");
    reads_alike<std::int64_t>(*view, value);
    reads_alike<std::optional<std::string>>(*view, value);
    reads_alike<std::vector<std::string>>(*view, value);
    reads_alike<framework::Json>(*view, value);
    reads_alike<models::Case>(*view, value);
    reads_alike<models::Client>(*view, value);
    reads_alike<std::vector<models::CaseEvent>>(*view, value);
    reads_alike<models::Hearing>(*view, value);
    reads_alike<models::Word>(*view, value);
  }
}

}  // namespace

std::vector<std::string> fuzz::seeds() {
  return {R"({"id":1,"cmd":"list_cases","window":"main","args":{"filter":"Дело","limit":50}})",
          R"({"id":"x-2","cmd":"save_file","bytes":"AQID"})", R"({"id":3,"cmd":)", R"([{"id":[[[[1]]]]}])",
          R"({"id":4,"cmd":"add_event","args":{"caseId":7,"event":{"id":0,"type":"hearing","title":"Заседание",)"
          R"("date":"2026-03-10","time":null},"files":["a.wma"],"word":[0,1,"да",90]}})"};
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
      if (auto inner = members->members(key)) {
        fuzz::check(inner->tree() == value, "an inner object reads as in the tree");
        if (key == "args") arguments_read_alike(*inner, value);
      }
    }
  } else {
    fuzz::check(!padded, "a line parsed where it stands is taken as the same");
  }
  (void)framework::recover_member(line, "id");
  return 0;
}
