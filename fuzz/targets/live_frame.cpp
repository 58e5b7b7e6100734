// One text frame of the service client's live channel, as the account plugin hears it.
// Oracle: an event, written out and read again, is the same event.
#include "fuzz.hpp"
#include "vendrix_client/live.hpp"

namespace json = vendrix_client::json;
namespace live = vendrix_client::live;

std::vector<std::string> fuzz::seeds() {
  const json::Value event = {{"type", "org.member_added"}, {"org", "o1"}, {"member", {{"id", "u2"}, {"role", "admin"}}},
                             {"at", 1718000000}, {"note", "Иванов \"И.\"\n"}};
  return {event.dump(), R"({"type":"ping","type":"pong"})", "[1,2,{\"a\":[]}]", "\"просто текст\"", "42"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = live::read_frame(fuzz::text(data, size));
  if (!event) return 0;
  auto again = live::read_frame(event->value.dump());
  fuzz::check(again.has_value() && *again == *event, "an event written out reads back the same");
  return 0;
}
