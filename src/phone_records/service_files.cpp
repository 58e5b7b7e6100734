/*
 * Turns the parsed reply into a list in the reply's own order, testing the JSON type of every
 * field before it is read, so a malformed element costs only itself.
 */
#include "phone_records/service_files.hpp"

namespace dumvel::phone_records {

std::vector<ServiceFile> service_files(const vendrix_client::json::Value& records) {
  std::vector<ServiceFile> files;
  if (!records.is_array()) return files;
  for (const auto& raw : records) {
    const auto rec = vendrix_client::json::last_wins(raw);
    if (!rec.is_object()) continue;
    auto id = rec.find("id");
    if (id == rec.end() || !id->is_string()) continue;
    ServiceFile file{id->get<std::string>(), std::nullopt, false};
    if (auto data = rec.find("data"); data != rec.end() && data->is_object()) {
      if (auto name = data->find("filename"); name != data->end() && name->is_string())
        file.filename = name->get<std::string>();
    }
    auto deleted = rec.find("deleted_at");
    // A missing key and an explicit null both mean not deleted; another value, even false or "",
    // counts as deleted.
    file.deleted = deleted != rec.end() && !deleted->is_null();
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace dumvel::phone_records
