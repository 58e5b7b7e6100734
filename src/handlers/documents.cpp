/*
 * Keeps the list of a case's documents by running one repository call per command inside read or
 * write access, with shown turning a storage error into display text. Listing and adding go by the
 * case's id, changing and deleting by the document's own.
 */
#include "handlers/documents.hpp"

#include "handlers/db_text.hpp"
#include "repository/documents.hpp"

namespace dumvel::handlers::documents {

namespace repo = repository::documents;

std::expected<std::vector<DocFile>, std::string> list_documents(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& conn) { return repo::list_for_case(conn, case_id); }));
}

std::expected<DocFile, std::string> add_document(db::Database& db, std::int64_t case_id, const DocFile& doc) {
  return shown(db.write([&](db::Connection& conn) { return repo::create(conn, case_id, doc); }));
}

std::expected<DocFile, std::string> update_document(db::Database& db, std::int64_t id, const std::string& name,
                                                    const std::string& category) {
  // Only the name and category are passed, so a changed path has no way in through this call.
  return shown(db.write([&](db::Connection& conn) { return repo::update(conn, id, name, category); }));
}

std::expected<void, std::string> delete_document(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& conn) { return repo::remove(conn, id); }));
}

}  // namespace dumvel::handlers::documents
