// The Word template commands: keep templates in the database and fill one for a case.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"
#include "framework/app.hpp"

namespace dumvel::handlers::templates {

using db::models::TemplateSummary;

// The bytes of a template file, refusing one over the size cap before reading it.
std::expected<db::Bytes, std::string> read_template_file(const std::string& path);
// The last component of a path ("/" or "\" separated), or "template.docx".
std::string template_file_name(const std::string& path);

std::expected<std::vector<TemplateSummary>, std::string> list_templates(db::Database& db);
std::expected<TemplateSummary, std::string> upload_template(db::Database& db, const std::string& name,
                                                            const std::string& src_path, const std::string& created_at);
std::expected<void, std::string> rename_template(db::Database& db, std::int64_t id, const std::string& name);
std::expected<void, std::string> replace_template_file(db::Database& db, std::int64_t id, const std::string& src_path);
std::expected<void, std::string> delete_template(db::Database& db, std::int64_t id);
std::expected<void, std::string> generate_document(framework::App& app, db::Database& db, std::int64_t case_id, std::int64_t template_id,
                                                   const std::string& dest_path, const std::string& today);
// [placeholder, description] pairs in table order.
std::vector<std::pair<std::string, std::string>> list_template_placeholders();

}  // namespace dumvel::handlers::templates
