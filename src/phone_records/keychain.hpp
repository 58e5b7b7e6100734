// Where this computer keeps its recordings keys: the process's credential store when it
// answers (Secret Service, or the file or memory store of a headless run), otherwise the
// file "recordings-keys" in the application data folder. The two are never mixed.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "phone_records/keys.hpp"

namespace framework {
class App;
}

namespace dumvel::phone_records {

inline constexpr const char* kKeysService = "com.morvanek.dumvel";
inline constexpr const char* kKeysAccount = "recordings-keys";

// Fails only when the file is needed and the application data folder is unknown.
std::expected<std::unique_ptr<keys::Keychain>, std::string> keychain(const framework::App& app);

}  // namespace dumvel::phone_records
