// The case references picked out of pasted text.
#include "fuzz.hpp"
#include "sync/case_ref.hpp"

std::vector<std::string> fuzz::seeds() {
  return {"Дело № 2-15/2024", "УИД 77RS0001-02-2024-000123-45", "2а-1234/2023 от 01.02.2023, 77RS0001-02-2024-000123-45",
          "М-7/2021", "А40-123456/2024"};
}

// No result is compared here: an input fails by crashing or by an exception that escapes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ref = dumvel::sync::case_ref::parse(fuzz::text(data, size));
  nlohmann::ordered_json j;
  // The dump that follows throws on invalid UTF-8, so a field cut inside a Cyrillic letter ends
  // the run.
  to_json(j, ref);
  (void)j.dump();
  return 0;
}
