/*
 * Tests the named categories of cases and documents, first on a bare connection and then through
 * the commands of a running session. The main concern is renaming: cases refer to their type by
 * name, so renaming a case type has to carry the new name to the cases, to the file categories of
 * the type and to its number index. Document categories carry nothing. The session test also
 * checks that the results survive a restart.
 */
#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "repository/categories.hpp"

namespace dumvel::records_test {
namespace {

namespace categories = repository::categories;
using framework::Json;

TEST(Categories, CreateIsIdempotentPerKind) {
  auto conn = fresh();
  auto first = ok(categories::create(conn, "case", "Семейное"));
  auto again = ok(categories::create(conn, "case", "Семейное"));
  EXPECT_EQ(again, first);
  auto doc = ok(categories::create(conn, "document", "Семейное"));
  // A name is unique within its kind only, so the same word makes a second row for documents.
  EXPECT_NE(doc.id, first.id);
  auto padded = ok(categories::create(conn, "case", " Семейное"));  // names are not trimmed
  EXPECT_NE(padded.id, first.id);
  // An unknown kind is an empty list, not an error.
  EXPECT_TRUE(ok(categories::list(conn, "nothing")).empty());
}

TEST(Categories, ListOrdersNoCase) {
  auto conn = fresh();
  for (const char* name : {"уголовное", "Гражданское", "beta", "Alpha", "Арбитражное"}) ok(categories::create(conn, "case", name));
  std::vector<std::string> names;
  for (const auto& c : ok(categories::list(conn, "case"))) names.push_back(c.name);
  // Latin names come before Cyrillic ones.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Арбитражное", "Гражданское", "уголовное"}));
}

TEST(Categories, RenamingACaseTypeCarriesTheName) {
  auto conn = fresh();
  auto type = ok(categories::create(conn, "case", "Гражданское"));
  auto id = add_case(conn, {"X", "", "2024-01-01", "Гражданское"});
  auto other = add_case(conn, {"Y", "", "2024-01-01", "Уголовное"});
  // "Общая" exists under both the old and the new type name. The rename must merge the two, so
  // four rows become the three expected below.
  ok(db::execute(conn, "INSERT INTO file_categories (case_type, name) VALUES ('Гражданское', 'Иски'), "
                       "('Гражданское', 'Общая'), ('ГПК', 'Общая'), ('ГПК', 'Ходатайства')"));

  auto renamed = ok(categories::rename(conn, type.id, "ГПК"));
  EXPECT_EQ(renamed, (categories::Category{type.id, "case", "ГПК"}));
  EXPECT_EQ(text(conn, "SELECT type FROM cases WHERE id = ?1", id), "ГПК");
  EXPECT_EQ(text(conn, "SELECT type FROM cases WHERE id = ?1", other), "Уголовное");
  auto names = ok(db::query_all(conn, "SELECT case_type || '/' || name FROM file_categories ORDER BY name",
                                [](const db::Statement& s) { return s.text(0); }));
  EXPECT_EQ(names, (std::vector<std::string>{"ГПК/Иски", "ГПК/Общая", "ГПК/Ходатайства"}));
  // The number index of the old name, 2, is now found under the new name.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM case_type_index_map WHERE case_type = 'ГПК' AND index_code = '2'"), 1);
}

TEST(Categories, IndexRowOfTheNewNameWins) {
  auto conn = fresh();
  auto type = ok(categories::create(conn, "case", "Административное"));
  ok(categories::rename(conn, type.id, "Уголовное"));
  // The target name already has an index of its own, which is kept. The row of the old name is
  // then not moved and stays where it was.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM case_type_index_map WHERE case_type = 'Административное'"), 1);
  // The comparison is made in SQL so that the result is a number, 1 for true.
  EXPECT_EQ(scalar(conn, "SELECT index_code = '1' FROM case_type_index_map WHERE case_type = 'Уголовное'"), 1);
}

TEST(Categories, RenameRefusalsAndNoOps) {
  auto conn = fresh();
  auto a = ok(categories::create(conn, "document", "Иски"));
  auto b = ok(categories::create(conn, "document", "Жалобы"));
  ok(categories::create(conn, "case", "Письма"));
  auto taken = categories::rename(conn, b.id, "Иски");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "категория «Иски» уже есть");
  // Renaming to the present name succeeds and returns the same row, so the check for a taken name
  // must not count the category itself.
  EXPECT_EQ(ok(categories::rename(conn, a.id, "Иски")), a);
  // The other kind's name is free; a document category carries nothing.
  auto id = add_case(conn, {"X", "", "2024-01-01", "Жалобы"});
  EXPECT_EQ(ok(categories::rename(conn, b.id, "Письма")).name, "Письма");
  // The case type happens to equal the old name of the document category and must not follow it.
  EXPECT_EQ(text(conn, "SELECT type FROM cases WHERE id = ?1", id), "Жалобы");
  auto missing = categories::rename(conn, 999, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sqlite error: Query returned no rows");
}

TEST(CategoryCommands, ThroughTheBridge) {
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  auto ids = plant_cases(app, dir.path(), {{"X", "", "2024-01-01", "Семейное"}});

  auto created = app.call("create_category", {{"kind", "case"}, {"name", "Семейное"}});
  ASSERT_TRUE(created.ok) << created.error();
  EXPECT_EQ(created.value, (Json{{"id", created.value["id"]}, {"kind", "case"}, {"name", "Семейное"}}));
  // Creating the category again answers the same row with the same id.
  EXPECT_EQ(app.call("create_category", {{"kind", "case"}, {"name", "Семейное"}}).value, created.value);
  auto other = app.call("create_category", {{"kind", "case"}, {"name", "Жилищное"}});
  ASSERT_TRUE(other.ok);

  EXPECT_EQ(app.call("rename_category", {{"id", other.value["id"]}, {"name", "Семейное"}}).error(),
            "категория «Семейное» уже есть");
  // The category is added through a case but must follow the case's type when that type is renamed
  // below.
  ASSERT_TRUE(app.call("add_file_category", {{"caseId", ids[0]}, {"name", "Брачный договор"}}).ok);
  auto renamed = app.call("rename_category", {{"id", created.value["id"]}, {"name", "Семейные споры"}});
  ASSERT_TRUE(renamed.ok) << renamed.error();
  EXPECT_EQ(renamed.value["name"], "Семейные споры");
  EXPECT_EQ(app.call("rename_category", {{"id", 999}, {"name", "x"}}).error(), "sqlite error: Query returned no rows");

  auto listed = app.call("list_categories", {{"kind", "case"}});
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value, (Json{other.value, renamed.value}));

  // Deleting answers null, and an unknown id is accepted as well.
  EXPECT_TRUE(app.call("delete_category", {{"id", renamed.value["id"]}}).value.is_null());
  EXPECT_TRUE(app.call("delete_category", {{"id", 999}}).ok);
  app.restart();
  EXPECT_EQ(app.call("list_categories", {{"kind", "case"}}).value, (Json{other.value}));
  // The case kept the renamed type, and its file categories followed it.
  auto names = app.call("list_file_categories", {{"caseId", ids[0]}});
  ASSERT_TRUE(names.ok);
  // Deleting the type's category did not remove the file categories of the cases that still use
  // the type.
  EXPECT_EQ(names.value.back(), "Брачный договор");
}

}  // namespace
}  // namespace dumvel::records_test
