// Reading records from the front end: both forms, absence rules and the exact error texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "framework/json.hpp"

namespace dumvel::db::models {
namespace {

using Json = nlohmann::ordered_json;

// read<T> of the text. Read where it stands in a request's document, the record is the
// same, and where read<T> refuses the text nothing is read (read<T> then gives the error).
template <class T>
std::expected<T, std::string> read_text(const std::string& input) {
  // The record read from the fully parsed tree is the reference; its value or error is what the
  // caller gets, whatever the second reading does.
  auto result = read<T>(Json::parse(input));
  // Wraps the text as the single member "v", so the record is read from inside a larger document,
  // as a command argument would be.
  auto request = framework::parse_json_members(R"({"v":)" + input + "}");
  // If the wrapped text does not parse this way, the comparison is skipped and just the tree
  // result counts.
  if (request) {
    auto fast = read_in_place<T>(*request->view("v"));
    // Both readings must agree on whether the text is a valid record. The in-place one is not
    // asked for a message, so success is all that can be compared when they refuse.
    EXPECT_EQ(fast.has_value(), result.has_value()) << "read in place: " << input;
    if (fast && result) {
      // Compared as written text, so T needs no equality operator; a difference in a default or in
      // a left-out key would still show.
      EXPECT_EQ(to_text(*fast), to_text(*result)) << "read in place: " << input;
    }
  }
  return result;
}

// "ok " and the record written back (so defaults and left-out keys show), or "err " and
// the message text.
template <class T>
std::string outcome(const std::string& input) {
  // Goes through read_text, so each row of the tables below also exercises the in-place reading.
  auto result = read_text<T>(input);
  if (!result) return "err " + result.error();
  return "ok " + to_text(*result);
}

// A plain function pointer picks the record type, which lets rows for different records share one
// table.
struct Row {
  std::string (*reader)(const std::string&);
  std::string input;
  std::string expected;
};

// Uses EXPECT, so one wrong row does not hide the others, and prints the input to identify the
// row.
void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    EXPECT_EQ(row.reader(row.input), row.expected) << "input: " << row.input;
  }
}

// Short names for the instantiations of outcome, so that a table row starts with the record it
// reads.
const auto client = &outcome<Client>;
const auto doc = &outcome<DocFile>;
const auto reminder = &outcome<Reminder>;
const auto event = &outcome<CaseEvent>;
const auto hearing = &outcome<Hearing>;
const auto source = &outcome<CaseSourceInput>;
const auto word = &outcome<Word>;

// What a Client given just id, name and phone looks like: kind falls back to "person", the other
// texts to "", and note is left out because it has no value.
const std::string kClientDefaults =
    R"(ok {"id":0,"kind":"person","name":"Иван","phone":"+7","email":"","address":"","passport":"","inn":""})";

// A default covers an absent key, not a null one: leaving out email gives "", but "email":null is
// an error. note is optional, so null equals absence there, while "" is kept and written back.
// Unknown keys are ignored whatever they hold, names are matched with their case, and of a
// repeated key the last value counts.
TEST(RecordReader, Client) {
  // In the array rows the reported length is the index of the first position that is missing and
  // has no default. "[1]" gives 2: kind at index 1 is filled in, name at index 2 cannot be.
  // Surplus elements are reported after the known positions have been read, so a wrong type at
  // index 2 wins over a tenth element.
  run({
      {client, R"({"id":0,"name":"Иван","phone":"+7"})", kClientDefaults},
      {client, R"({"phone":"+7","name":"Иван","id":0,"note":null})", kClientDefaults},
      {client, R"({"id":0,"name":"Иван","phone":"+7","zzz":{"deep":[1]},"Name":5,"external_id":null})", kClientDefaults},
      {client, R"({"id":0,"name":"Иван","phone":"+7","note":""})",
       R"(ok {"id":0,"kind":"person","name":"Иван","phone":"+7","email":"","address":"","passport":"","inn":"","note":""})"},
      {client, R"({"id":-1,"kind":"","name":"a","phone":""})",
       R"(ok {"id":-1,"kind":"","name":"a","phone":"","email":"","address":"","passport":"","inn":""})"},
      {client, R"({"id":0,"name":"a","name":"b","phone":""})",
       R"(ok {"id":0,"kind":"person","name":"b","phone":"","email":"","address":"","passport":"","inn":""})"},
      {client, R"({"id":0,"name":"Иван","phone":"+7","email":null})", "err invalid type: null, expected a string"},
      {client, R"({"name":"Иван","phone":"+7"})", "err missing field `id`"},
      {client, R"({"id":1})", "err missing field `name`"},
      {client, R"({"id":1,"name":"x"})", "err missing field `phone`"},
      {client, R"({"id":1,"Name":"x","phone":""})", "err missing field `name`"},
      // A bad value wins over a missing field, and the smallest bad key wins.
      {client, R"({"name":1,"email":2})", "err invalid type: integer `2`, expected a string"},
      {client, R"({"phone":5,"id":"x"})", R"(err invalid type: string "x", expected i64)"},
      {client, R"({"id":1,"kind":null,"name":"a","phone":""})", "err invalid type: null, expected a string"},
      {client, R"({"id":1,"name":"a","phone":"","note":7})", "err invalid type: integer `7`, expected a string"},
      {client, "null", "err invalid type: null, expected struct Client"},
      {client, "5", "err invalid type: integer `5`, expected struct Client"},
      {client, R"("abc")", R"(err invalid type: string "abc", expected struct Client)"},
      {client, "true", "err invalid type: boolean `true`, expected struct Client"},
      {client, "1.5", "err invalid type: floating point `1.5`, expected struct Client"},
      // Array form.
      {client, R"([1,"company","Ромашка","+7"])",
       R"(ok {"id":1,"kind":"company","name":"Ромашка","phone":"+7","email":"","address":"","passport":"","inn":""})"},
      {client, R"([1,"person","a","b","e","ad","p","i",null])",
       R"(ok {"id":1,"kind":"person","name":"a","phone":"b","email":"e","address":"ad","passport":"p","inn":"i"})"},
      {client, R"([1,"person","a","b","e","ad","p","i","n"])",
       R"(ok {"id":1,"kind":"person","name":"a","phone":"b","email":"e","address":"ad","passport":"p","inn":"i","note":"n"})"},
      {client, "[]", "err invalid length 0, expected struct Client with 9 elements"},
      {client, "[1]", "err invalid length 2, expected struct Client with 9 elements"},
      {client, R"([1,"person","a"])", "err invalid length 3, expected struct Client with 9 elements"},
      {client, R"([1,"p","a","b","","","","",null,0])", "err invalid length 10, expected fewer elements in array"},
      {client, R"([1,"p",5,"b","","","","",null,0])", "err invalid type: integer `5`, expected a string"},
      {client, R"(["1"])", R"(err invalid type: string "1", expected i64)"},
  });
}

TEST(RecordReader, IntegerRules) {
  // The value is pasted in as raw JSON text, so a case can use numbers no C++ integer holds, as
  // well as strings, arrays or null.
  auto id = [](const std::string& value) {
    return outcome<Client>(R"({"id":)" + value + R"(,"name":"","phone":""})");
  };
  auto ok = [](const std::string& digits) {
    return R"(ok {"id":)" + digits + R"(,"kind":"person","name":"","phone":"","email":"","address":"","passport":"","inn":""})";
  };
  EXPECT_EQ(id("9223372036854775807"), ok("9223372036854775807"));
  EXPECT_EQ(id("-9223372036854775808"), ok("-9223372036854775808"));
  // Above the i64 range but within unsigned 64 bits the parser still holds an integer, so the type
  // is right and the value is called invalid.
  EXPECT_EQ(id("9223372036854775808"), "err invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(id("18446744073709551615"), "err invalid value: integer `18446744073709551615`, expected i64");
  // One past the unsigned 64-bit maximum the parser falls back to a double. The error therefore
  // names a floating point number, and its digits are the shortest ones that identify the rounded
  // double.
  EXPECT_EQ(id("18446744073709551616"), "err invalid type: floating point `18446744073709552000.0`, expected i64");
  // Below the i64 minimum there is no wider signed type to fall back on, so the first value out of
  // range already becomes a double.
  EXPECT_EQ(id("-9223372036854775809"), "err invalid type: floating point `-9223372036854776000.0`, expected i64");
  EXPECT_EQ(id("7.5"), "err invalid type: floating point `7.5`, expected i64");
  // A number written with a fraction or an exponent is refused even when it is whole: 5.0 and 1e3
  // do not pass as 5 and 1000.
  EXPECT_EQ(id("5.0"), "err invalid type: floating point `5.0`, expected i64");
  EXPECT_EQ(id("1e3"), "err invalid type: floating point `1000.0`, expected i64");
  EXPECT_EQ(id("-0.25"), "err invalid type: floating point `-0.25`, expected i64");
  // Error texts spell small numbers out in plain decimals, unlike the reply writer, which gives
  // 1e-7.
  EXPECT_EQ(id("1e-7"), "err invalid type: floating point `0.0000001`, expected i64");
  EXPECT_EQ(id(R"("5")"), R"(err invalid type: string "5", expected i64)");
  EXPECT_EQ(id(R"("a\"b\\c\n\t\u0001")"), R"(err invalid type: string "a\"b\\c\n\t\u{1}", expected i64)");
  EXPECT_EQ(id(R"("Иван")"), R"(err invalid type: string "Иван", expected i64)");
  EXPECT_EQ(id("true"), "err invalid type: boolean `true`, expected i64");
  EXPECT_EQ(id("null"), "err invalid type: null, expected i64");
  EXPECT_EQ(id("[]"), "err invalid type: sequence, expected i64");
  EXPECT_EQ(id("{}"), "err invalid type: map, expected i64");
}

// Four records under the same rules as Client, with different fields optional. An optional field
// without a value is left out when written back, as with a document's path or an event's time; a
// field with an empty default is written, as with a reminder's time or a hearing's result.
TEST(RecordReader, DocFileReminderEventHearing) {
  // The reported lengths again skip positions that can be filled in. [1,"t","d"] for a Reminder
  // gives 4, since time at index 3 defaults to "" and done at index 4 does not. [1,"d"] for a
  // Hearing gives 3, since time may be absent and location may not.
  run({
      {doc, R"([1,"a","pdf","1 КБ","2024-01-01","Иски"])",
       R"(ok {"id":1,"name":"a","type":"pdf","size":"1 КБ","uploaded":"2024-01-01","category":"Иски"})"},
      {doc, R"([1,"a","pdf","1 КБ","2024-01-01","Иски","/p"])",
       R"(ok {"id":1,"name":"a","type":"pdf","size":"1 КБ","uploaded":"2024-01-01","category":"Иски","path":"/p"})"},
      {doc, R"({"id":1,"name":"a","type":"pdf","size":"1","uploaded":"","category":"","path":null})",
       R"(ok {"id":1,"name":"a","type":"pdf","size":"1","uploaded":"","category":""})"},
      {doc, R"({"id":1,"name":"a","type":"pdf","size":1024,"uploaded":"","category":""})",
       "err invalid type: integer `1024`, expected a string"},
      {doc, R"({"id":1,"name":"a","type":"pdf","size":"1","uploaded":""})", "err missing field `category`"},
      {doc, "[]", "err invalid length 0, expected struct DocFile with 7 elements"},
      {doc, R"([1,"a","pdf","1",""])", "err invalid length 5, expected struct DocFile with 7 elements"},
      {doc, R"([1,"a","pdf","1","","",null,null])", "err invalid length 8, expected fewer elements in array"},

      {reminder, R"({"id":1,"title":"t","date":"2024-01-01","done":false,"priority":"low"})",
       R"(ok {"id":1,"title":"t","date":"2024-01-01","time":"","done":false,"priority":"low"})"},
      {reminder, R"([1,"t","2024-01-01","09:00",true,"low"])",
       R"(ok {"id":1,"title":"t","date":"2024-01-01","time":"09:00","done":true,"priority":"low"})"},
      {reminder, R"({"id":1,"title":"t","date":"d","done":1,"priority":"low"})",
       "err invalid type: integer `1`, expected a boolean"},
      {reminder, R"({"id":1,"title":"t","date":"d","time":null,"done":true,"priority":"low"})",
       "err invalid type: null, expected a string"},
      {reminder, R"({"id":1,"title":"t","date":"d","priority":"low"})", "err missing field `done`"},
      {reminder, R"([1,"t","d"])", "err invalid length 4, expected struct Reminder with 6 elements"},
      {reminder, R"([1,"t","d","",true,"low",0])", "err invalid length 7, expected fewer elements in array"},

      {event, R"({"id":1,"type":"filing","title":"t","date":"d"})",
       R"(ok {"id":1,"type":"filing","title":"t","date":"d"})"},
      {event, R"({"id":1,"type":"filing","title":"t","date":"d","time":"","description":null})",
       R"(ok {"id":1,"type":"filing","title":"t","date":"d","time":""})"},
      {event, R"([1,"filing","t","d",null,"описание"])",
       R"(ok {"id":1,"type":"filing","title":"t","date":"d","description":"описание"})"},
      {event, R"({"id":1,"type":"filing","date":"d"})", "err missing field `title`"},
      {event, R"([1,"filing","t"])", "err invalid length 3, expected struct CaseEvent with 6 elements"},
      {event, R"({"id":1,"type":"x","title":"t","date":"d","description":false})",
       "err invalid type: boolean `false`, expected a string"},

      {hearing, R"({"id":1,"date":"d","location":"зал"})", R"(ok {"id":1,"date":"d","location":"зал","result":""})"},
      {hearing, R"({"id":1,"date":"d"})", "err missing field `location`"},
      {hearing, R"([1,"d",null,"зал"])", R"(ok {"id":1,"date":"d","location":"зал","result":""})"},
      {hearing, R"([1,"d","10:00","зал","n","r"])",
       R"(ok {"id":1,"date":"d","time":"10:00","location":"зал","note":"n","result":"r"})"},
      {hearing, R"([1,"d"])", "err invalid length 3, expected struct Hearing with 6 elements"},
      {hearing, R"({"id":1,"date":"d","time":5,"location":"зал"})", "err invalid type: integer `5`, expected a string"},
      {hearing, R"({"id":1,"date":"d","location":"зал","result":null})", "err invalid type: null, expected a string"},
  });
}

TEST(RecordReader, CaseSourceInput) {
  // No field is required here, so an empty object and an empty array both give this record.
  // cardUrl has no default text and is left out.
  const std::string defaults = R"(ok {"provider":"gas_pravosudie","courtCode":"","externalNumber":"","uid":""})";
  // Keys in snake_case are unknown names and are ignored, so that row comes out as the defaults.
  // An empty provider is a given value and does not turn into the default one. A sixth element is
  // refused because the record has five positions.
  run({
      {source, "{}", defaults},
      {source, "[]", defaults},
      {source, R"({"external_number":"2-1","court_code":"x","card_url":"y"})", defaults},
      {source, R"({"provider":""})", R"(ok {"provider":"","courtCode":"","externalNumber":"","uid":""})"},
      {source, R"(["kad_arbitr","https://kad.arbitr.ru/Card/1"])",
       R"(ok {"provider":"kad_arbitr","cardUrl":"https://kad.arbitr.ru/Card/1","courtCode":"","externalNumber":"","uid":""})"},
      {source, R"({"provider":null})", "err invalid type: null, expected a string"},
      {source, R"({"cardUrl":null,"uid":"u"})",
       R"(ok {"provider":"gas_pravosudie","courtCode":"","externalNumber":"","uid":"u"})"},
      {source, R"(["a",null,"c","d","e","f"])", "err invalid length 6, expected fewer elements in array"},
      {source, R"("x")", R"(err invalid type: string "x", expected struct CaseSourceInput)"},
      {source, "null", "err invalid type: null, expected struct CaseSourceInput"},
  });
}

// Word has an array form alone, both read and written, and all four positions are required: an
// object is refused as a map, and three elements are too few.
TEST(RecordReader, Word) {
  // The first two numbers are u32 and the last is u8, so 4294967295 and 255 are the largest
  // accepted. One step beyond, or a negative number, is an invalid value; a fraction is an invalid
  // type.
  run({
      {word, R"([10000,10420,"Привет,",80])", R"(ok [10000,10420,"Привет,",80])"},
      {word, R"([0,4294967295,"",255])", R"(ok [0,4294967295,"",255])"},
      {word, R"([1,2,"a"])", "err invalid length 3, expected tuple struct Word with 4 elements"},
      {word, R"([1,2,"a",5,6])", "err invalid length 5, expected fewer elements in array"},
      {word, R"({"start":1})", "err invalid type: map, expected tuple struct Word"},
      {word, R"([1,2,"a",256])", "err invalid value: integer `256`, expected u8"},
      {word, R"([-1,2,"a",5])", "err invalid value: integer `-1`, expected u32"},
      {word, R"([4294967296,2,"a",5])", "err invalid value: integer `4294967296`, expected u32"},
      {word, R"([1.5,2,"a",5])", "err invalid type: floating point `1.5`, expected u32"},
  });
}

// The thirteen keys a Case must have.
const std::string kRequired =
    R"("id":1,"number":"А-1","client":"Иванов","clientPhone":"—","type":"civil","title":"Иск",)"
    R"("status":"active","court":"Суд","judge":"Судья","priority":"high","created":"2024-01-01","fee":"","description":"")";

// extra is raw member text without a leading comma. The comma is added here just when there is
// something to follow, since JSON allows none before the closing brace.
std::string case_object(const std::string& extra = "") {
  return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

// The 21 positions up to `description`, in table order.
const std::string kArray21 =
    R"(1,"А-1",null,"Иванов","—","civil","Иск","active","Суд","Судья","","","",null,null,null,null,)"
    R"("high","2024-01-01","","")";

// The Case that kRequired and kArray21 must both produce, so the three have to be changed
// together. Fields not set here, such as fee, description and the lists, rest on Case's own
// initial values, which the comparisons thereby check too.
Case required_only() {
  Case c;
  c.id = 1;
  c.number = "А-1";
  c.client = "Иванов";
  c.client_phone = "—";
  c.type = "civil";
  c.title = "Иск";
  c.status = "active";
  c.court = "Суд";
  c.judge = "Судья";
  c.priority = "high";
  c.created = "2024-01-01";
  return c;
}

// Reduces a reading to "ok" or the error text, for tables that care about messages and not about
// the record.
std::string read_case(const std::string& text) {
  auto result = read_text<Case>((text));
  return result ? "ok" : result.error();
}

TEST(CaseReader, DefaultsAndBothForms) {
  EXPECT_EQ(read_text<Case>((case_object())).value(), required_only());
  // The five lists after description may be missing from the array: 21 of the 26 positions are
  // enough.
  EXPECT_EQ(read_text<Case>(("[" + kArray21 + "]")).value(), required_only());
  // Giving the five lists as empty arrays equals leaving them off.
  EXPECT_EQ(read_text<Case>(("[" + kArray21 + ",[],[],[],[],[]]")).value(), required_only());
  // A null clientId reads as no client, and an unknown key is skipped even when it holds an
  // object.
  EXPECT_EQ(read_text<Case>((case_object(R"("clientId":null,"unknown":{"x":1})"))).value(), required_only());

  // Fills the optional fields and puts one entry in each list. Some of the values are empty
  // strings on purpose, because a reader that took "" for absence would then give a different
  // Case.
  Case full = required_only();
  full.client_id = 5;
  full.lower_court = "Районный суд";
  full.opponent = "";
  full.deadline = "";
  // Aggregate initialisation follows the declaration order, so these braces must change with the
  // fields of the nested records.
  full.documents = {{2, "a", "pdf", "1", "", "", std::nullopt}};
  full.reminders = {{3, "t", "d", "", true, "low"}};
  full.events = {{4, "x", "t", "d", std::nullopt, "o"}};
  full.hearings = {{5, "d", std::nullopt, "зал", std::nullopt, ""}};
  full.file_categories = {"Иски"};
  // Nested records choose their form one by one: here documents and hearings come as arrays,
  // reminders and events as objects. The hearing array stops after location, leaving note and
  // result to their defaults.
  const std::string lists =
      R"("documents":[[2,"a","pdf","1","",""]],"reminders":[{"id":3,"title":"t","date":"d","done":true,"priority":"low"}],)"
      R"("events":[{"id":4,"type":"x","title":"t","date":"d","description":"o"}],"hearings":[[5,"d",null,"зал"]],)"
      R"("fileCategories":["Иски"])";
  auto from_object = read_text<Case>((
      case_object(R"("clientId":5,"lowerCourt":"Районный суд","opponent":"","deadline":"",)" + lists)));
  // Stops before the dereference below, since an expected holding an error has no value to
  // compare.
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(*from_object, full);
  // Written back, the present-but-empty deadline stays a string.
  EXPECT_NE(to_text(*from_object).find(R"("deadline":"","deadlineNote":null)"), std::string::npos);

  // The outer record is now an array, and the nested forms are swapped for reminders, events and
  // hearings. The result must still equal full, so neither level's form affects the other.
  auto from_array = read_text<Case>((
      R"([1,"А-1",5,"Иванов","—","civil","Иск","active","Суд","Судья","Районный суд","","","",null,"",null,)"
      R"("high","2024-01-01","","",[[2,"a","pdf","1","",""]],[[3,"t","d","",true,"low"]],)"
      R"([[4,"x","t","d",null,"o"]],[{"id":5,"date":"d","location":"зал"}],["Иски"]])"));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, full);
}

// Errors inside nested lists come through with their own text and no path to the place, so a bad
// document in a Case reads just like a bad document alone.
TEST(CaseReader, ErrorTexts) {
  // In the row with 12 elements the reported length is 15: indexes 12 to 14 can be filled in, but
  // index 15 must be present, even if as null. The object that lacks both number and fee names
  // number, the earlier field. Cutting kArray21 at its last comma drops description and leaves 20
  // elements. With 27 elements, a wrong type inside the last list is reported before the surplus
  // one.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {case_object(R"("lowerCourt":null)"), "invalid type: null, expected a string"},
      {case_object(R"("documents":null)"), "invalid type: null, expected a sequence"},
      {case_object(R"("documents":{})"), "invalid type: map, expected a sequence"},
      {case_object(R"("fileCategories":"Иски")"), R"(invalid type: string "Иски", expected a sequence)"},
      {case_object(R"("fileCategories":["a",1])"), "invalid type: integer `1`, expected a string"},
      {case_object(R"("documents":[3])"), "invalid type: integer `3`, expected struct DocFile"},
      {case_object(R"("reminders":[{"id":1,"title":"t","date":"d","done":1,"priority":"p"}])"),
       "invalid type: integer `1`, expected a boolean"},
      {case_object(R"("hearings":[{"id":1,"date":"d"}])"), "missing field `location`"},
      {case_object(R"("events":[[1,"x"]])"), "invalid length 2, expected struct CaseEvent with 6 elements"},
      {case_object(R"("clientId":"5")"), R"(invalid type: string "5", expected i64)"},
      {case_object(R"("clientId":1.0)"), "invalid type: floating point `1.0`, expected i64"},
      {case_object(R"("deadline":3)"), "invalid type: integer `3`, expected a string"},
      // "documents" sorts before "id": its error is the one reported.
      {R"({"id":"x","documents":[3]})", "invalid type: integer `3`, expected struct DocFile"},
      {R"({"id":1,"client":"a","clientPhone":"","type":"","title":"","status":"","court":"","judge":"",)"
       R"("priority":"","created":"","description":""})",
       "missing field `number`"},
      {R"({"id":1,"number":"1","client":"a","client_phone":"","type":"","title":"","status":"","court":"",)"
       R"("judge":"","priority":"","created":"","fee":"","description":""})",
       "missing field `clientPhone`"},
      {"[]", "invalid length 0, expected struct Case with 26 elements"},
      {R"([1,"А-1",null,"Иванов","—","civil","Иск","active","Суд","Судья","",""])",
       "invalid length 15, expected struct Case with 26 elements"},
      {"[" + kArray21.substr(0, kArray21.rfind(',')) + "]", "invalid length 20, expected struct Case with 26 elements"},
      {"[" + kArray21 + ",[],[],[],[],[],0]", "invalid length 27, expected fewer elements in array"},
      {"[" + kArray21 + ",[],[],[],[],[\"a\"],0]", "invalid length 27, expected fewer elements in array"},
      {"[" + kArray21 + ",[],[],[],[],[0],0]", "invalid type: integer `0`, expected a string"},
      {"null", "invalid type: null, expected struct Case"},
      {R"("case")", R"(invalid type: string "case", expected struct Case)"},
  };
  // Each text also goes through read_text, so the in-place reading must refuse these inputs too
  // wherever the request around them parses.
  for (const auto& [input, expected] : rows) EXPECT_EQ(read_case(input), expected) << "input: " << input;
}

}  // namespace
}  // namespace dumvel::db::models
