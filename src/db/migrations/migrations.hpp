// The schema: an ordered list of migrations, applied in one transaction to every
// connection built from an image (or from nothing at first start).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace dumvel::db::migrations {

inline constexpr std::int64_t kLatestVersion = 23;

class Migration {
 public:
  virtual ~Migration() = default;
  virtual std::int64_t version() const = 0;
  virtual std::string name() const = 0;
  virtual std::string up_sql() const = 0;
  virtual std::expected<void, DbError> run(Connection& conn) const = 0;
};

// Runs its script as one batch, stopping at the first error.
class SqlMigration : public Migration {
 public:
  SqlMigration(std::string name, std::string sql, std::int64_t version)
      : name_(std::move(name)), sql_(std::move(sql)), version_(version) {}
  std::int64_t version() const override { return version_; }
  std::string name() const override { return name_; }
  std::string up_sql() const override { return sql_; }
  std::expected<void, DbError> run(Connection& conn) const override;

 private:
  std::string name_;
  std::string sql_;
  std::int64_t version_;
};

using CodeStep = std::function<std::expected<void, DbError>(Connection&)>;

// Runs its script as SqlMigration does, then the code step on the same connection.
class SqlThenRust : public Migration {
 public:
  SqlThenRust(std::string name, std::string sql, CodeStep step, std::int64_t version)
      : name_(std::move(name)), sql_(std::move(sql)), step_(std::move(step)), version_(version) {}
  std::int64_t version() const override { return version_; }
  std::string name() const override { return name_; }
  std::string up_sql() const override { return sql_; }
  std::expected<void, DbError> run(Connection& conn) const override;

 private:
  std::string name_;
  std::string sql_;
  CodeStep step_;
  std::int64_t version_;
};

class MigrationSet {
 public:
  // The 22 migrations in ascending version order, which is the order of application.
  static MigrationSet all();
  explicit MigrationSet(std::vector<std::unique_ptr<Migration>> list) : list_(std::move(list)) {}

  // Applies the pending ones in one transaction and sets user_version once, inside it.
  // Answers how many ran; a failure rolls everything back and answers
  // DbError::Migration "v<N> (<name>): <display text of the error>".
  std::expected<std::size_t, DbError> apply(Connection& conn) const;

  const std::vector<std::unique_ptr<Migration>>& list() const { return list_; }

 private:
  std::vector<std::unique_ptr<Migration>> list_;
};

// The SQL script of one version (1..22), as MigrationSet::all uses it. Tests build images
// at older versions from these.
std::string sql_of(std::int64_t version);

}  // namespace dumvel::db::migrations
