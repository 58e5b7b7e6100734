/*
 * Keeps document templates in the database and fills one with a case's values to produce a
 * document on disk. Upload and replacement share one path: the source file is read whole, given a
 * trial render and named, and only then does a database write begin. Generation runs the other
 * way, from two database reads through a render in memory to a single save. Database errors pass
 * through shown, so callers receive every failure as text.
 */
#include "handlers/templates.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "handlers/db_text.hpp"
#include "handlers/save_file.hpp"
#include "repository/cases.hpp"
#include "repository/templates.hpp"
#include "templates/templates.hpp"
#include "util/unicode.hpp"

namespace dumvel::handlers::templates {

namespace repo = repository::templates;
namespace render = dumvel::templates;

namespace {

// Lets unique_ptr close the file on every return path; unique_ptr skips the deleter for null, so a
// failed fopen is never passed to fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string read_failed(const std::error_code& ec) { return fmt::format("не удалось прочитать файл: {}", ec.message()); }

// Must be called straight after the failing call, since a later library call may overwrite errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

// Decoding replaces ill-formed bytes with U+FFFD, so they come back different, while a U+FFFD
// already present in the text survives the round trip.
bool is_valid_utf8(const std::string& text) {
  return util::unicode::encode(util::unicode::decode(text)) == text;
}

// Read, checked (a render with no values, and no macros) and named: what upload and replace store.
struct CheckedFile {
  db::Bytes bytes;
  std::string file_name;
};

// Needs no database, so callers can finish the slow and fallible part before they start a write.
std::expected<CheckedFile, std::string> checked_file(const std::string& src_path) {
  auto bytes = read_template_file(src_path);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto checked = render::check_docx(*bytes); !checked) return std::unexpected(checked.error().display());
  return CheckedFile{std::move(*bytes), template_file_name(src_path)};
}

}  // namespace

std::expected<db::Bytes, std::string> read_template_file(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // On an error file_size returns the largest possible value, so it has to be zeroed here, or a
  // directory would be reported as too large.
  if (ec == std::errc::is_a_directory) ec.clear(), size = 0;  // the read below reports it
  if (ec) return std::unexpected(read_failed(ec));
  // Checked before the reserve, so an oversized file costs no memory; a file of exactly the limit
  // passes.
  if (size > render::kMaxUnpackedBytes) return std::unexpected(render::TemplateError::too_large().display());

  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  if (!in) return std::unexpected(read_failed(last_errno()));
  db::Bytes bytes;
  bytes.reserve(size);
  std::uint8_t buffer[65536];
  for (;;) {
    auto got = std::fread(buffer, 1, sizeof buffer, in.get());
    bytes.insert(bytes.end(), buffer, buffer + got);
    // A short read means either the end or a failure, and ferror tells them apart. A file of
    // 131072 bytes takes two full reads and a third that returns 0.
    if (got < sizeof buffer) {
      if (std::ferror(in.get())) return std::unexpected(read_failed(last_errno()));
      break;
    }
  }
  return bytes;
}

// Splits on both kinds of slash whatever the platform: "C:\docs\claim.docx" gives "claim.docx",
// and "a/b/." gives "b".
std::string template_file_name(const std::string& path) {
  std::string_view last;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto sep = rest.find_first_of("/\\");
    auto piece = rest.substr(0, sep);
    if (!piece.empty() && piece != ".") last = piece;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  // Comparing the data pointers tells whether the piece opens the path: "C:\" names only a drive
  // and takes the default name, but "dir/C:" keeps "C:".
  bool drive = last.size() == 2 && last[1] == ':' && last.data() == path.data();
  if (last.empty() || last == ".." || drive || !is_valid_utf8(std::string(last))) return "template.docx";
  return std::string(last);
}

std::expected<std::vector<TemplateSummary>, std::string> list_templates(db::Database& db) {
  return shown(db.read([](db::Connection& c) { return repo::list(c); }));
}

std::expected<TemplateSummary, std::string> upload_template(db::Database& db, const std::string& name,
                                                            const std::string& src_path,
                                                            const std::string& created_at) {
  // Runs ahead of db.write, so a file that is refused never opens a write.
  auto file = checked_file(src_path);
  if (!file) return std::unexpected(file.error());
  return shown(db.write([&](db::Connection& c) { return repo::create(c, name, file->file_name, file->bytes, created_at); }));
}

std::expected<void, std::string> rename_template(db::Database& db, std::int64_t id, const std::string& name) {
  return shown(db.write([&](db::Connection& c) { return repo::rename(c, id, name); }));
}

// The stored file name changes together with the bytes; the template's own name is not passed on.
std::expected<void, std::string> replace_template_file(db::Database& db, std::int64_t id, const std::string& src_path) {
  auto file = checked_file(src_path);
  if (!file) return std::unexpected(file.error());
  return shown(db.write([&](db::Connection& c) { return repo::replace_content(c, id, file->file_name, file->bytes); }));
}

std::expected<void, std::string> delete_template(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& c) { return repo::remove(c, id); }));
}

// The case, the template and the render must all succeed before the destination is touched. The
// two reads are separate, and no database call is open while the document is rendered or saved.
std::expected<void, std::string> generate_document(framework::App& app, db::Database& db, std::int64_t case_id, std::int64_t template_id,
                                                   const std::string& dest_path, const std::string& today) {
  auto the_case = shown(db.read([&](db::Connection& c) { return repository::cases::get(c, case_id); }));
  if (!the_case) return std::unexpected(the_case.error());
  auto content = shown(db.read([&](db::Connection& c) { return repo::get_content(c, template_id); }));
  if (!content) return std::unexpected(content.error());
  auto document = render::render_docx(*content, render::values_for_case(*the_case, today));
  if (!document) return std::unexpected(document.error().display());
  // Through a temporary sibling, so a failed write never leaves a torn document over the old
  // one, and never into the program's own folders (the database file is one of them).
  return save_user_file(app, dest_path, *document);
}

// Pairs of placeholder text and description, in the order of the render layer's table.
std::vector<std::pair<std::string, std::string>> list_template_placeholders() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : render::PLACEHOLDERS) pairs.emplace_back(p.text, p.description);
  return pairs;
}

}  // namespace dumvel::handlers::templates
