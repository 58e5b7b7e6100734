// The service's records of stored files, as GET /records?kind=blobs.file lists them: the
// desktop finds the recordings waiting there, the phone whether the desktop took its file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrix_client/json.hpp"

namespace dumvel::phone_records {

inline constexpr std::string_view kFileRecords = "/records?kind=blobs.file";

struct ServiceFile {
  std::string id;
  std::optional<std::string> filename;  // data.filename, when it is a string
  bool deleted = false;                 // deleted_at present and not null
};

// Elements that are no object or have no string id are skipped; a reply that is not an
// array lists nothing.
std::vector<ServiceFile> service_files(const vendrix_client::json::Value& records);

}  // namespace dumvel::phone_records
