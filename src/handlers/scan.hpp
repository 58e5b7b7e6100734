// Camera scans of paper documents. The camera scanner exists only in the phone build: on the
// desktop `scan_document` prepares and removes its scratch folder and answers kDesktopOnly.
// `pages_to_pdf` turns JPEG page images into one PDF (the phone build's last step).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/json.hpp"

namespace dumvel::scan {

inline constexpr const char* kDesktopOnly = "сканер камерой есть только в Dumvel на телефоне";
inline constexpr const char* kDefaultTitle = "Скан";
inline constexpr const char* kScansDirName = "scans";

// The result of a successful scan.
struct ScannedDocument {
  std::string path;
  std::string name;
  std::uint32_t pages = 0;
  std::uint64_t size = 0;
  bool operator==(const ScannedDocument&) const = default;
};
void to_json(framework::Json& j, const ScannedDocument& d);

// The camera scanner: given the scratch folder and the title, a document, nothing, or an
// error text. On the desktop it always fails with kDesktopOnly.
std::expected<std::optional<ScannedDocument>, std::string> scan_with_camera(framework::App& app,
                                                                            const std::filesystem::path& scratch,
                                                                            const std::string& title);

// The asynchronous command: a ScannedDocument, null, or an error text.
std::expected<framework::Json, std::string> scan_document(framework::App& app, const std::string& title);

// "<data dir>/scans/<16 lower-case hex digits>".
std::filesystem::path scratch_dir(const std::filesystem::path& data_dir, std::uint64_t n);

// One A4-wide page per image, in the given order, each page as tall as its image's aspect
// ratio makes it; the JPEG data is embedded as it is. The metadata carries the title, the
// language "ru" and the creator "Dumvel".
std::expected<std::vector<std::uint8_t>, std::string> pages_to_pdf(const std::vector<std::filesystem::path>& pages,
                                                                   std::string_view title);

}  // namespace dumvel::scan
