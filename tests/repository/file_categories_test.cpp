/*
 * Checks which file category names a case is offered: the common names first, then the names added
 * for its case type, less those hidden for that case. Adding works for the whole type, while
 * hiding touches one case only, so several tests compare two cases of the same type. The last test
 * repeats the main paths through application commands, where names are also trimmed and checked
 * for blanks, and confirms that the result survives a restart.
 */
#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "repository/file_categories.hpp"

namespace dumvel::records_test {
namespace {

namespace fc = repository::file_categories;
using Names = std::vector<std::string>;
using framework::Json;

// This order is part of the expected result: the common names are not sorted, and a hidden one
// simply drops out of its place.
const Names kCommon = {"Процессуальные", "Документы клиента", "Доказательства", "Переписка", "Решения"};

Names with_common(const Names& tail) {
  Names out = kCommon;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(FileCategories, CommonNamesAloneByDefault) {
  auto conn = fresh();
  auto id = add_case(conn, {"X"});
  EXPECT_EQ(ok(fc::effective(conn, id)), kCommon);
  // An unknown case is an error, not a reason to fall back to the common names.
  auto missing = fc::effective(conn, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sqlite error: Query returned no rows");
}

TEST(FileCategories, TypeNamesSortedAsciiFoldedAndCyrillicByCodePoint) {
  auto conn = fresh();
  auto id = add_case(conn, {"X"});
  for (const char* name : {"архив", "Заключения", "акты", "Ёмкие", "ёлки", "яблоки", "beta", "Alpha", "Переписка"})
    ok(db::execute(conn, "INSERT INTO file_categories (case_type, name) VALUES ('Гражданское', ?1)", name));
  // Code point order puts Ё (U+0401) before З and ё (U+0451) after я, so the two words starting
  // with that letter land at opposite ends of the Cyrillic names. "Переписка" was inserted for the
  // type as well, but appears only once, among the common names.
  EXPECT_EQ(ok(fc::effective(conn, id)),
            with_common({"Alpha", "beta", "Ёмкие", "Заключения", "акты", "архив", "яблоки", "ёлки"}));
}

TEST(FileCategories, AddHideAndShowAgain) {
  auto conn = fresh();
  auto one = add_case(conn, {"X"});
  auto two = add_case(conn, {"Y"});
  auto other_type = add_case(conn, {"Z", "", "2024-01-01", "Уголовное"});

  EXPECT_EQ(ok(fc::add(conn, one, "Экспертизы")), with_common({"Экспертизы"}));
  // The name was added through the first case, yet the second one sees it because both have the
  // same type.
  EXPECT_EQ(ok(fc::effective(conn, two)), with_common({"Экспертизы"}));
  EXPECT_EQ(ok(fc::effective(conn, other_type)), kCommon);

  EXPECT_EQ(ok(fc::hide(conn, one, "Экспертизы")), kCommon);
  // Hiding a name that is already hidden succeeds and changes nothing.
  EXPECT_EQ(ok(fc::hide(conn, one, "Экспертизы")), kCommon);
  EXPECT_EQ(ok(fc::effective(conn, two)), with_common({"Экспертизы"}));
  // Adding a hidden name lifts the hiding for this case and reuses the type's row, so the count
  // below stays at 1.
  EXPECT_EQ(ok(fc::add(conn, one, "Экспертизы")), with_common({"Экспертизы"}));
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM file_categories"), 1);

  // A common name is shown again, never stored for the type.
  ok(fc::hide(conn, one, "Переписка"));
  EXPECT_EQ(ok(fc::effective(conn, one)),
            (Names{"Процессуальные", "Документы клиента", "Доказательства", "Решения", "Экспертизы"}));
  EXPECT_EQ(ok(fc::add(conn, one, "Переписка")), with_common({"Экспертизы"}));
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM file_categories"), 1);

  // Hiding for an unknown case fails on the foreign key, whereas effective reports that no row was
  // found.
  auto orphan = fc::hide(conn, 999, "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().display(), "sqlite error: FOREIGN KEY constraint failed");

  ok(db::execute(conn, "DELETE FROM cases WHERE id = ?1", one));
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM case_hidden_file_categories"), 0);
  // The name belongs to the type, so it outlives the case through which it was added.
  EXPECT_EQ(ok(fc::effective(conn, two)), with_common({"Экспертизы"}));
}

TEST(FileCategories, EnsureTakesOnlyOtherNames) {
  auto conn = fresh();
  auto id = add_case(conn, {"X"});
  ok(fc::ensure(conn, 999, ""));           // nothing to do: the case is not read
  ok(fc::ensure(conn, 999, "Переписка"));
  ok(fc::ensure(conn, id, "Договоры"));
  // A repeated ensure is harmless: the name is listed once.
  ok(fc::ensure(conn, id, "Договоры"));
  EXPECT_EQ(ok(fc::effective(conn, id)), with_common({"Договоры"}));
  // A name that is neither empty nor common needs the case, so here the unknown id does fail.
  auto missing = fc::ensure(conn, 999, "Договоры");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sqlite error: Query returned no rows");
}

TEST(FileCategoryCommands, ThroughTheBridge) {
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  auto ids = plant_cases(app, dir.path(), {{"X"}, {"Y"}});

  auto added = app.call("add_file_category", {{"caseId", ids[0]}, {"name", " \tСметы\u00A0"}});
  ASSERT_TRUE(added.ok) << added.error();
  EXPECT_EQ(added.value, Json(with_common({"Сметы"})));

  // Space, no-break space and tab are all trimmed, which leaves an empty name, and that is
  // refused.
  auto blank = app.call("add_file_category", {{"caseId", ids[0]}, {"name", " \u00A0\t"}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.error(), "название категории не может быть пустым");

  // Hiding takes the name as sent: a padded name hides nothing that is listed.
  auto padded = app.call("hide_file_category", {{"caseId", ids[1]}, {"name", "Сметы "}});
  ASSERT_TRUE(padded.ok) << padded.error();
  EXPECT_EQ(padded.value, Json(with_common({"Сметы"})));
  auto hidden = app.call("hide_file_category", {{"caseId", ids[1]}, {"name", "Сметы"}});
  EXPECT_EQ(hidden.value, Json(kCommon));

  EXPECT_EQ(app.call("list_file_categories", {{"caseId", 999}}).error(), "sqlite error: Query returned no rows");
  EXPECT_EQ(app.call("add_file_category", {{"caseId", 999}, {"name", "a"}}).error(),
            "sqlite error: Query returned no rows");
  EXPECT_EQ(app.call("hide_file_category", {{"caseId", 999}, {"name", "a"}}).error(),
            "sqlite error: FOREIGN KEY constraint failed");

  app.restart();
  // Hiding was done for the second case only, so after the restart the first still lists the name
  // and the second does not.
  EXPECT_EQ(app.call("list_file_categories", {{"caseId", ids[0]}}).value, Json(with_common({"Сметы"})));
  EXPECT_EQ(app.call("list_file_categories", {{"caseId", ids[1]}}).value, Json(kCommon));
}

}  // namespace
}  // namespace dumvel::records_test
