// Shared helpers of the database tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "db/database.hpp"
#include "db/migrations/migrations.hpp"
#include "db/sqlite.hpp"
#include "support/full_disk.hpp"

namespace dumvel::db::testing {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X characters of the buffer it gets, so the
    // pattern has to be a mutable string of its own.
    std::string pattern = (std::filesystem::temp_directory_path() / "dumvel-db-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Two copies would both own the directory, and the first one destroyed would delete it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using test_support::FullDisk;

inline Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline mode_t file_mode(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a private regular file compares equal to 0600.
  return st.st_mode & 0777;
}

template <class T>
T ok(std::expected<T, DbError> value) {
  if (!value) ADD_FAILURE() << value.error().display();
  return std::move(*value);
}
inline void ok(std::expected<void, DbError> value) {
  if (!value) ADD_FAILURE() << value.error().display();
}

inline std::int64_t scalar(Connection& conn, const std::string& sql) {
  return ok(query_row(conn, sql, [](const Statement& s) { return s.int64(0); }));
}

// A plain connection at `version`, built with the SQL of the versions up to it (no
// migration protocol): the fixture of an image made by an older program.
inline Connection at_version(std::int64_t version) {
  auto conn = ok(Connection::open_memory());
  ok(conn.exec("PRAGMA foreign_keys = ON"));
  // For version 0 the loop runs nothing and the image stays empty.
  for (std::int64_t v = 1; v <= version; ++v) ok(conn.exec(migrations::sql_of(v)));
  ok(conn.exec("PRAGMA user_version = " + std::to_string(version)));
  return conn;
}

inline Connection current() { return ok(conn_from_bytes(std::nullopt)); }

// Each call adds another case with the same number and client and no client card. The id is read
// straight after the insert because a later insert on the same connection would change it.
inline std::int64_t add_case(Connection& conn, const std::string& type = "Гражданское") {
  ok(execute(conn,
             "INSERT INTO cases (number, client, type, title, created) VALUES ('2-1/2024', 'Иванов', ?1, 'Иск', "
             "'2024-01-01')",
             type));
  return conn.last_insert_rowid();
}

}  // namespace dumvel::db::testing
