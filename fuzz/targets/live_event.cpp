// One text frame of the program's live channel, read and handled as the stream does: a
// key change named, anything else translated into the front end's payload.
#include "cloud/live_event.hpp"
#include "fuzz.hpp"

std::vector<std::string> fuzz::seeds() {
  return {R"({"kind":"changed","module":"vault","subject":{"type":"account","id":"a1"},"org":null,"hint":{"version":3}})",
          R"({"kind":"key_changed","module":"keys","subject":{"type":"scope","id":"org:o1"},"org":"o1"})",
          R"({"kind":"changed","module":"cases","subject":{"type":"case","id":"c1"},"hint":7})"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace live = dumvel::cloud::live;
  auto event = live::read_event(fuzz::text(data, size));
  if (!event) return 0;
  if (live::keys_changed(*event)) return 0;
  if (auto payload = live::translate(std::move(*event))) (void)payload->to_json().dump();
  return 0;
}
