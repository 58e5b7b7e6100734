// The document commands of a case: documents are registered by path; their files are
// never touched.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"

namespace dumvel::handlers::documents {

using db::models::DocFile;

std::expected<std::vector<DocFile>, std::string> list_documents(db::Database& db, std::int64_t case_id);
std::expected<DocFile, std::string> add_document(db::Database& db, std::int64_t case_id, const DocFile& doc);
std::expected<DocFile, std::string> update_document(db::Database& db, std::int64_t id, const std::string& name,
                                                    const std::string& category);
std::expected<void, std::string> delete_document(db::Database& db, std::int64_t id);

}  // namespace dumvel::handlers::documents
