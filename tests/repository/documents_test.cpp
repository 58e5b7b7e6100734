/*
 * Exercises document records in the repository: listing order, stored fields, path lookup, and the
 * effect a document's category has on the names offered for its case type. The tests take a
 * connection from fresh(), add cases for the documents to belong to, then check both the returned
 * records and the table contents. Failures are compared by their full text, so rewording a message
 * breaks these tests too.
 */
#include <gtest/gtest.h>

#include "case_fixture.hpp"
#include "repository/documents.hpp"
#include "repository/file_categories.hpp"

namespace dumvel::records_test {
namespace {

namespace documents = repository::documents;
using db::models::DocFile;

// The id 0 is only filler; tests read the real id from what create returns. A document without a
// path holds nullopt, which is distinct from an empty string.
DocFile doc(std::string name, std::string category = "", std::optional<std::string> path = std::nullopt) {
  return DocFile{0, std::move(name), "pdf", "10 КБ", "01.03.2026", std::move(category), std::move(path)};
}

// Joins type and name into one string, so a single comparison covers both; ordering by id shows
// the rows as they were added.
std::vector<std::string> type_categories(db::Connection& conn) {
  return ok(db::query_all(conn, "SELECT case_type || '/' || name FROM file_categories ORDER BY id",
                          [](const db::Statement& s) { return s.text(0); }));
}

TEST(Documents, ListedInOrderOfRegistration) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  // The names go in against byte order (b, then а, then я), so sorting by name or listing newest
  // first would both fail the check.
  for (const char* name : {"я.pdf", "а.pdf", "b.pdf"}) ok(documents::create(conn, id, doc(name)));
  std::vector<std::string> names;
  for (const auto& d : ok(documents::list_for_case(conn, id))) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"я.pdf", "а.pdf", "b.pdf"}));
}

TEST(Documents, CreateStoresAsSentAndOffersTheCategoryOnTheType) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  const auto same_type = add_case(conn, {"Петров"});
  const auto other_type = add_case(conn, {"Сидоров", "", "2024-01-01", "Уголовное"});

  DocFile in = doc(" Иск ", " Экспертизы", "/home/u/иск.pdf");
  in.id = 4242;
  const DocFile stored = ok(documents::create(conn, id, in));
  // Taking over the assigned id lets the equality cover all other fields, including the spaces
  // around the name and before the category.
  in.id = stored.id;
  EXPECT_EQ(stored, in);

  ok(documents::create(conn, id, doc("b")));              // no category
  ok(documents::create(conn, id, doc("c", "Решения")));   // common
  ok(documents::create(conn, id, doc("d", " Экспертизы")));  // already offered
  // Four creates leave one row: an empty category, a common name and a repeated name add nothing.
  EXPECT_EQ(type_categories(conn), (std::vector<std::string>{"Гражданское/ Экспертизы"}));
  auto listed = ok(repository::file_categories::effective(conn, same_type));
  EXPECT_EQ(listed.back(), " Экспертизы");
  EXPECT_EQ(ok(repository::file_categories::effective(conn, other_type)).size(), 5u);

  // The category is new here, so the counts below show that a failed create leaves behind neither
  // a document nor a category.
  EXPECT_EQ(documents::create(conn, 999, doc("x", "Новая")).error().display(),
            "sqlite error: FOREIGN KEY constraint failed");
  EXPECT_EQ(count_rows(conn, "documents"), 4);
  EXPECT_EQ(type_categories(conn).size(), 1u);
}

TEST(Documents, UpdateTrimsTheNameOnlyAndKeepsTheRest) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  const DocFile stored = ok(documents::create(conn, id, doc("old", "", "/p")));
  // Tab, space and no-break space are cut from the name, while the category keeps its padding and
  // is offered in that form.
  const DocFile after = ok(documents::update(conn, stored.id, " \tНовое имя\u00A0 ", "  Переписка с судом "));
  EXPECT_EQ(after, (DocFile{stored.id, "Новое имя", "pdf", "10 КБ", "01.03.2026", "  Переписка с судом ", "/p"}));
  EXPECT_EQ(type_categories(conn), (std::vector<std::string>{"Гражданское/  Переписка с судом "}));
  EXPECT_EQ(documents::update(conn, 999, "x", "y").error().display(), "sqlite error: Query returned no rows");
  EXPECT_EQ(type_categories(conn).size(), 1u);
}

TEST(Documents, RegisteredPathIsAnExactByteMatch) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  const auto other = add_case(conn, {"Петров"});
  const std::string path = "C:\\Дела\\иск.pdf";
  const auto first = ok(documents::create(conn, id, doc("иск", "", path)));
  const auto second = ok(documents::create(conn, other, doc("иск", "", path)));
  ok(documents::create(conn, id, doc("без пути")));

  EXPECT_TRUE(ok(documents::is_registered_path(conn, path)));
  // Near misses differ by letter case, slash direction, a trailing space or a dot segment. The
  // empty string must not match the document stored without a path.
  for (const std::string& near : {std::string("c:\\Дела\\иск.pdf"), std::string("C:/Дела/иск.pdf"),
                                  path + " ", std::string("C:\\Дела\\.\\иск.pdf"), std::string("")}) {
    EXPECT_FALSE(ok(documents::is_registered_path(conn, near))) << near;
  }
  // Two cases share the path, so it stays registered until the second document is removed as well.
  ok(documents::remove(conn, first.id));
  EXPECT_TRUE(ok(documents::is_registered_path(conn, path)));
  ok(documents::remove(conn, second.id));
  EXPECT_FALSE(ok(documents::is_registered_path(conn, path)));
  ok(documents::remove(conn, 999));
}

}  // namespace
}  // namespace dumvel::records_test
