/*
 * Checks the client cards at two levels: calls straight into the clients repository on a database
 * from fresh(), then the same operations as named commands through an AppSession. The repository
 * tests plant cards and cases, tie them together with link_case, call one operation, and read back
 * both the card and the text columns of the cases. Cases hold their own copy of the client's name
 * and phone beside client_id, so many checks are about keeping that copy in step with the card.
 * The command tests depend on order, since later calls reuse ids and JSON values returned by
 * earlier ones.
 */
#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "repository/clients.hpp"

namespace dumvel::records_test {
namespace {

namespace clients = repository::clients;
using db::models::Client;
using framework::Json;

// Sets only name and phone; a test that needs kind, email, note or id assigns them afterwards.
Client card(std::string name, std::string phone = "") {
  Client c;
  c.name = std::move(name);
  c.phone = std::move(phone);
  return c;
}

// Writes client_id by plain SQL and leaves the case's name and phone text alone, so a later change
// in those columns must come from the repository call under test. The numbered parameters bind by
// argument position, so ?1 is case_id although ?2 comes first in the statement.
void link_case(db::Connection& conn, std::int64_t case_id, std::int64_t client_id) {
  ok(db::execute(conn, "UPDATE cases SET client_id = ?2 WHERE id = ?1", case_id, client_id));
}

TEST(Clients, CreateNormalisesKindAndTexts) {
  struct Row {
    std::string kind;
    std::string stored;
  };
  // The match on "company" is exact and case-sensitive: "Company", an unknown word and an empty
  // string are all stored as "person".
  for (const Row& row : {Row{"company", "company"}, Row{"Company", "person"}, Row{"firm", "person"},
                         Row{"", "person"}, Row{"person", "person"}}) {
    auto conn = fresh();
    // The trailing no-break space must go as well as the ASCII blanks, so trimming has to
    // understand UTF-8 and not just single bytes.
    Client in = card("  Иванов Иван\u00A0", " +7 900 ");
    in.kind = row.kind;
    in.email = "\tmail@example.org ";
    // Unlike the other texts, the note keeps its outer spaces.
    in.note = "  заметка  ";
    // An id supplied by the caller must not be used for the new row.
    in.id = 99;
    auto stored = ok(clients::create(conn, in));
    EXPECT_EQ(stored.kind, row.stored) << row.kind;
    EXPECT_EQ(stored.name, "Иванов Иван");
    EXPECT_EQ(stored.phone, "+7 900");
    EXPECT_EQ(stored.email, "mail@example.org");
    EXPECT_EQ(stored.note, "  заметка  ");
    EXPECT_NE(stored.id, 99);
    EXPECT_EQ(ok(clients::get(conn, stored.id)), stored);
  }
}

TEST(Clients, ListOrdersByNameFoldingAsciiOnlyThenId) {
  auto conn = fresh();
  // "bob" goes in before "Bob": the two are equal once ASCII case is folded, so only the lower id
  // can put "bob" first.
  for (const char* name : {"яков", "Борис", "bob", "Alice", "Яна", "алла", "Bob"}) ok(clients::create(conn, card(name)));
  std::vector<std::string> names;
  for (const auto& c : ok(clients::list(conn))) names.push_back(c.name);
  // Cyrillic letters are not folded, so the capitals Б and Я sort ahead of the small а and я. That
  // puts "Яна" before "алла", which is not dictionary order.
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "bob", "Bob", "Борис", "Яна", "алла", "яков"}));
}

// Only a blank phone turns into the dash; anything else comes back untouched, outer spaces
// included.
TEST(Clients, DisplayPhone) {
  EXPECT_EQ(clients::display_phone(""), "—");
  EXPECT_EQ(clients::display_phone(" \t\u00A0"), "—");
  EXPECT_EQ(clients::display_phone(" 123 "), " 123 ");
}

// Eleven digits starting with 7 or 8 lose the first one: "8-950-743-80-66" gives 89507438066, then
// 9507438066. After a plus, 8 is not treated as the domestic prefix, so "+8 950 743 80 66" keeps
// all eleven digits. Other lengths keep their digits whole, and a text without digits falls back
// to its trimmed self.
TEST(Clients, PhoneKeyIsTheNationalNumberOfARussianOne) {
  const std::pair<std::string, std::string> table[] = {
      {"+7 950 743-80-66", "9507438066"}, {"8-950-743-80-66", "9507438066"}, {"950 743 80 66", "9507438066"},
      {"+79507438066", "9507438066"},     {"7 950 7438066", "9507438066"},   {"+8 950 743 80 66", "89507438066"},
      {"+375 29 743-80-66", "375297438066"}, {"743-80-66", "7438066"},      {" нет ", "нет"},
  };
  for (const auto& [phone, key] : table) EXPECT_EQ(clients::phone_key(phone), key) << phone;
}

TEST(Clients, UpdateCopiesNameAndDisplayPhoneIntoLinkedCases) {
  auto conn = fresh();
  auto c = ok(clients::create(conn, card("Иванов", "111")));
  auto linked = add_case(conn, {"Иванов", "111"});
  auto other = add_case(conn, {"Петров", "222"});
  link_case(conn, linked, c.id);

  c.name = " Иванов И.И. ";
  // A blank phone has two forms: the card stores an empty string, while the linked case gets the
  // dash from display_phone.
  c.phone = "  ";
  auto stored = ok(clients::update(conn, c));
  EXPECT_EQ(stored.name, "Иванов И.И.");
  EXPECT_EQ(stored.phone, "");
  EXPECT_EQ(text(conn, "SELECT client FROM cases WHERE id = ?1", linked), "Иванов И.И.");
  EXPECT_EQ(text(conn, "SELECT client_phone FROM cases WHERE id = ?1", linked), "—");
  // This case has no client_id, so the update must leave its text as it was.
  EXPECT_EQ(text(conn, "SELECT client FROM cases WHERE id = ?1", other), "Петров");
}

// Update must not act as an insert: an unknown id gives the no-rows error and the table stays
// empty.
TEST(Clients, UpdateOfMissingCardChangesNothing) {
  auto conn = fresh();
  auto missing = card("Никто");
  missing.id = 42;
  auto r = clients::update(conn, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sqlite error: Query returned no rows");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM clients"), 0);
}

TEST(Clients, RemoveRefusesWhileCasesPointAtTheCard) {
  auto conn = fresh();
  auto a = ok(clients::create(conn, card("A")));
  auto b = ok(clients::create(conn, card("B")));
  auto id = add_case(conn, {"A"});
  link_case(conn, id, a.id);

  auto refused = clients::remove(conn, a.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "у клиента есть дела — сначала передайте их другому клиенту");
  EXPECT_TRUE(clients::get(conn, a.id));

  // Handing the only case to B clears the way, so the same remove call now succeeds.
  link_case(conn, id, b.id);
  ok(clients::remove(conn, a.id));
  EXPECT_EQ(clients::get(conn, a.id).error(), db::DbError::no_rows());
  ok(clients::remove(conn, 777));  // unknown id: no error
}

// One merge scenario: the into_ and from_ fields are the inputs, and plain phone and note are what
// the kept card must hold afterwards. An empty optional means no note at all, which differs from
// an empty string.
struct MergeCase {
  std::string name;
  std::string into_phone, from_phone, phone;
  std::optional<std::string> into_note, from_note, note;
};

TEST(Clients, MergeFillsBlanksAndJoinsNotes) {
  // The joined note runs in a fixed order: kept note, merged note, then a line with the merged
  // card's losing phone. Phones are compared as numbers, so "+7 950 743-80-66" and "8(950)7438066"
  // both reduce to 9507438066 and add no line. A dash counts as a value on the kept card and is
  // not overwritten, but on the merged card it is no number and leaves no trace.
  const std::vector<MergeCase> table = {
      {"blank phone taken", "", "+7 1", "+7 1", {}, {}, {}},
      {"dash is a value, the number kept", "—", "+7 1", "—", {}, {}, "Телефон из объединённой карточки: +7 1"},
      {"own phone wins, the other kept", "+7 2", "+7 1", "+7 2", {}, {}, "Телефон из объединённой карточки: +7 1"},
      {"after the joined notes", "+7 2", "+7 1", "+7 2", "первая", "вторая",
       "первая\nвторая\nТелефон из объединённой карточки: +7 1"},
      {"one number written two ways", "+7 950 743-80-66", "8(950)7438066", "+7 950 743-80-66", "n", {}, "n"},
      {"a dash is no number", "+7 2", " — ", "+7 2", {}, {}, {}},
      {"same notes once", "", "", "", "общая", "общая", "общая"},
      {"different notes joined", "", "", "", "первая", "вторая", "первая\nвторая"},
      {"only from note", "", "", "", {}, "вторая", "вторая"},
      {"blank into note", "", "", "", "  ", "вторая", "вторая"},
      {"only into note", "", "", "", "первая", "  ", "первая"},
      {"neither", "", "", "", " ", {}, std::nullopt},
  };
  for (const auto& row : table) {
    auto conn = fresh();
    Client into = card("Into", row.into_phone);
    into.note = row.into_note;
    into.kind = "company";
    Client from = card("From", row.from_phone);
    from.note = row.from_note;
    // Only the merged card has an email, so every row also checks that a blank field on the kept
    // card is filled.
    from.email = "from@example.org";
    auto i = ok(clients::create(conn, into));
    auto f = ok(clients::create(conn, from));
    // The card that disappears comes first, the one that stays second; swapping the ids would
    // delete the wrong card.
    auto merged = ok(clients::merge(conn, f.id, i.id));
    EXPECT_EQ(merged.phone, row.phone) << row.name;
    EXPECT_EQ(merged.note, row.note) << row.name;
    EXPECT_EQ(merged.name, "Into") << row.name;
    EXPECT_EQ(merged.kind, "company") << row.name;
    EXPECT_EQ(merged.email, "from@example.org") << row.name;
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM clients"), 1) << row.name;
  }
}

TEST(Clients, MergeMovesCasesAndRewritesThem) {
  auto conn = fresh();
  auto into = ok(clients::create(conn, card("Иванов")));
  auto from = ok(clients::create(conn, card("Иванов И.", "+7 900")));
  auto own = add_case(conn, {"Иванов"});
  auto moved = add_case(conn, {"Иванов И.", "+7 900"});
  link_case(conn, own, into.id);
  link_case(conn, moved, from.id);

  auto merged = ok(clients::merge(conn, from.id, into.id));
  EXPECT_EQ(merged.phone, "+7 900");
  // The case that already belonged to the kept card is checked too: the merge gave that card a
  // phone, so its old cases need rewriting as well as the moved one.
  for (auto id : {own, moved}) {
    EXPECT_EQ(client_id_of(conn, id), into.id);
    EXPECT_EQ(text(conn, "SELECT client FROM cases WHERE id = ?1", id), "Иванов");
    EXPECT_EQ(text(conn, "SELECT client_phone FROM cases WHERE id = ?1", id), "+7 900");
  }
}

TEST(Clients, MergeRefusals) {
  auto conn = fresh();
  auto a = ok(clients::create(conn, card("A")));
  auto self = clients::merge(conn, a.id, a.id);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().display(), "нельзя объединить клиента с самим собой");
  auto missing = clients::merge(conn, 99, a.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sqlite error: Query returned no rows");
  // The failed merge must leave the surviving target card in place.
  EXPECT_TRUE(clients::get(conn, a.id));
}

// Through the real program: the client commands on an encrypted database.
TEST(ClientCommands, CardsThroughTheBridge) {
  // Declared before app, so it is destroyed after it and the session never outlives its directory
  // object.
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  plant_cases(app, dir.path(), {{"Сидоров", "+7 3"}});

  auto created = app.call("create_client", {{"client", {{"id", 0},
                                                         {"name", "  Сидоров С.С. "},
                                                         {"phone", ""},
                                                         {"email", ""},
                                                         {"address", ""},
                                                         {"passport", ""},
                                                         {"inn", ""}}}});
  ASSERT_TRUE(created.ok) << created.error();
  EXPECT_EQ(created.value["kind"], "person");  // a missing kind reads as "person"
  EXPECT_EQ(created.value["name"], "Сидоров С.С.");
  // A card without a note leaves the key out of the JSON altogether.
  EXPECT_FALSE(created.value.contains("note"));
  const auto id = created.value["id"].get<std::int64_t>();

  auto listed = app.call("list_clients");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0], created.value);

  // Linking the planted case through the review queue, then editing the card.
  auto linked = app.call("resolve_client_review", {{"name", "Сидоров"}, {"clientId", id}});
  ASSERT_TRUE(linked.ok) << linked.error();
  // The card was created with a blank phone, so this number was taken over from the planted case.
  EXPECT_EQ(linked.value["phone"], "+7 3");

  // Copying the returned JSON keeps the id, which update_client needs to find the card. The same
  // value is sent again after the merge.
  Json edited = created.value;
  edited["name"] = "Сидоров Семён";
  edited["phone"] = " ";
  auto updated = app.call("update_client", {{"client", edited}});
  ASSERT_TRUE(updated.ok) << updated.error();
  EXPECT_EQ(updated.value["phone"], "");

  // Refused because resolving the review entry above tied the planted case to this card.
  auto refused = app.call("delete_client", {{"id", id}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), "у клиента есть дела — сначала передайте их другому клиенту");

  auto second = app.call("create_client", {{"client", {{"id", 0}, {"kind", "company"}, {"name", "ООО Ромашка"},
                                                        {"phone", "+7 4"}, {"email", ""}, {"address", ""},
                                                        {"passport", ""}, {"inn", "7701"}, {"note", "n"}}}});
  ASSERT_TRUE(second.ok) << second.error();
  auto self = app.call("merge_clients", {{"from", id}, {"into", id}});
  EXPECT_EQ(self.error(), "нельзя объединить клиента с самим собой");
  auto merged = app.call("merge_clients", {{"from", id}, {"into", second.value["id"]}});
  ASSERT_TRUE(merged.ok) << merged.error();
  EXPECT_EQ(merged.value["name"], "ООО Ромашка");
  EXPECT_EQ(merged.value["kind"], "company");

  // The merge deleted this card, so the update that worked earlier now finds no row.
  auto missing = app.call("update_client", {{"client", edited}});
  EXPECT_EQ(missing.error(), "sqlite error: Query returned no rows");
  auto gone = app.call("delete_client", {{"id", 12345}});
  EXPECT_TRUE(gone.ok);
  EXPECT_TRUE(gone.value.is_null());

  // The card survives a restart, the merged case stays with it.
  app.restart();
  auto after = app.call("list_clients");
  ASSERT_TRUE(after.ok);
  ASSERT_EQ(after.value.size(), 1u);
  EXPECT_EQ(after.value[0], merged.value);
  auto review = app.call("list_client_review");
  ASSERT_TRUE(review.ok);
  // The planted case is still linked after the restart, so its name does not return to the review
  // list.
  EXPECT_TRUE(review.value.empty());
}

// Two cards of one person merged through the real program: the kept card's phone, e-mail and
// address stay, the merged card's other ones go into the note, and every case shows the kept phone.
TEST(ClientCommands, AMergeKeepsTheOtherCardsPhoneEmailAndAddress) {
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  const auto cases = plant_cases(app, dir.path(), {{"Белова Мария", "+7 911 000-00-01"}, {"Белова М.", "—"}});
  const auto make = [&](const std::string& name, const std::string& phone, const std::string& email,
                        const std::string& address) {
    Client c = card(name, phone);
    c.email = email;
    c.address = address;
    c.note = "заметка " + name;
    auto made = app.call("create_client", {{"client", Json(c)}});
    // An EXPECT is needed here: a fatal ASSERT expands to a bare return, which does not compile in
    // a lambda that returns a value.
    EXPECT_TRUE(made.ok) << made.error();
    return made.value;
  };
  const auto into = make("Белова Мария", "+7 911 000-00-01", "maria@example.org", "Самара, ул. Мира, 1");
  const auto from = make("Белова М.", "8 (912) 000-00-02", "belova@example.org", "Тольятти, ул. Лесная, 2");
  // Each name equals the client text of one planted case, which is how the review command finds
  // the case to link.
  for (const auto& [name, client] : {std::pair{"Белова Мария", into}, std::pair{"Белова М.", from}})
    ASSERT_TRUE(app.call("resolve_client_review", {{"name", name}, {"clientId", client["id"]}}).ok);

  auto merged = app.call("merge_clients", {{"from", from["id"]}, {"into", into["id"]}});
  ASSERT_TRUE(merged.ok) << merged.error();
  EXPECT_EQ(merged.value["phone"], "+7 911 000-00-01");
  EXPECT_EQ(merged.value["email"], "maria@example.org");
  EXPECT_EQ(merged.value["address"], "Самара, ул. Мира, 1");
  // The two numbers differ as phone keys, 9110000001 and 9120000002, so the losing one is noted,
  // in its original spelling. Lines for phone, email and address follow the joined notes in that
  // order.
  EXPECT_EQ(merged.value["note"],
            "заметка Белова Мария\nзаметка Белова М.\nТелефон из объединённой карточки: 8 (912) 000-00-02\n"
            "E-mail из объединённой карточки: belova@example.org\n"
            "Адрес из объединённой карточки: Тольятти, ул. Лесная, 2");
  for (auto id : cases) {
    auto stored = app.call("get_case", {{"id", id}});
    ASSERT_TRUE(stored.ok) << stored.error();
    EXPECT_EQ(stored.value["clientId"], into["id"]);
    // The second case was planted with a dash for its phone, so seeing the kept number there
    // proves the merge rewrote it.
    EXPECT_EQ(stored.value["clientPhone"], "+7 911 000-00-01");
  }
}

}  // namespace
}  // namespace dumvel::records_test
