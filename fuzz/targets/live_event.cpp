// One text frame of the program's live channel.
#include "cloud/live_event.hpp"
#include "fuzz.hpp"

std::vector<std::string> fuzz::seeds() {
  return {R"({"kind":"changed","module":"vault","subject":{"type":"account","id":"a1"},"org":null,"hint":{"version":3}})",
          R"({"kind":"key_changed","module":"keys","subject":{"type":"scope","id":"org:o1"},"org":"o1"})",
          R"({"kind":"changed","module":"cases","subject":{"type":"case","id":"c1"},"hint":7})"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)dumvel::cloud::live::read_event(fuzz::text(data, size));
  return 0;
}
