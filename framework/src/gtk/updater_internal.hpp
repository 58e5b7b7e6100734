// The updater's steps, apart from the plugin that drives them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.hpp"

namespace framework::updater {

struct Version {
  long major = 0, minor = 0, patch = 0;
  std::string prerelease;
};

// "1.4.3", "v1.5.0-beta.2+build": semantic versions; nullopt for anything else.
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 in semantic-version precedence.
int compare(const Version& a, const Version& b);

struct Release {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

std::expected<std::string, std::string> fetch(const std::string& url);
std::expected<Release, std::string> read_manifest(const std::string& text, const std::string& platform);
// Ed25519 detached signature over the whole of `data`, both Base64.
std::expected<void, std::string> verify(const std::string& data, const std::string& signature_b64,
                                        const std::string& public_key_b64);
// Downloads the installer into memory, verifies it, and only then writes it into `dir`.
std::expected<std::filesystem::path, std::string> download_verified(const Release& release, const std::string& public_key,
                                                                    const std::filesystem::path& dir);

}  // namespace framework::updater
