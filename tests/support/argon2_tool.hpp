// libargon2's own command-line tool (Debian package argon2) as an independent Argon2id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The 32-byte Argon2id (v0x13) hash of `password` under `salt`, or nullopt when the tool cannot
// run. The tool takes the salt as a command-line argument, so it must hold no zero byte.
std::optional<std::vector<std::uint8_t>> argon2id_tool(std::string_view password, std::string_view salt,
                                                       std::uint32_t memory_kib, std::uint32_t passes,
                                                       std::uint32_t lanes);

}  // namespace test_support
