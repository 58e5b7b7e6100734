/*
 * Checks the rules that compare a stored case with a parsed court card and turn the differences
 * into drafts of changes. Each table row edits a fresh active case and an empty card, and one
 * parameterised test runs diff() on the pair with a fixed current date. It then compares kind,
 * key, summary and payload text of the drafts, in order. A row with an empty list states that the
 * rules must stay silent. Because all rules run on every row, a setup must also keep the rules it
 * is not about quiet. A separate test covers the party texts on their own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/json_text.hpp"
#include "sync/diff.hpp"

namespace dumvel::sync::diff {
namespace {

using db::models::Case;
using db::models::CaseEvent;
using db::models::Hearing;

// Passed to diff() in place of the clock, so results do not depend on the day of the run. The
// hearing rows sit right at this boundary: one dated 2026-04-10 is still proposed, one dated
// 2026-04-09 is not.
constexpr const char* kToday = "2026-04-10";

// The expected texts of one draft, all compared exactly.
struct Want {
  std::string kind;
  // Compared with dedup_key. Composite keys join their parts with "|", as in "7|Отложено" for a
  // hearing id and its result; a new hearing uses date, "T" and time.
  std::string key;
  std::string summary;
  std::string payload;  // compact JSON text as stored
};

// One scenario: how to alter the two inputs and which drafts must come out.
struct Row {
  // Becomes part of the test's name, so it must be unique and hold only ASCII letters, digits and
  // underscores, as GoogleTest requires.
  std::string name;
  std::function<void(Case&, ParsedCard&)> setup;
  // Order matters, and an empty list means no draft at all.
  std::vector<Want> want;
};

// Status is filled because the closing rule acts on active cases. The other fields stay at their
// defaults, so a card value for number, court or judge meets an empty case.
Case active_case() {
  Case c;
  c.status = "active";
  return c;
}

// The id matters only for updates, where it enters both the key and the payload of hearing_update.
Hearing hearing(std::int64_t id, std::string date, std::string result) {
  Hearing h;
  h.id = id;
  h.date = std::move(date);
  h.result = std::move(result);
  return h;
}

// Builds an event already stored in the case, used to show that a known docket entry or party list
// is not proposed again. The description stays unset unless given, which differs from an empty
// text.
CaseEvent event(std::string title, std::string date, std::optional<std::string> description = std::nullopt) {
  CaseEvent e;
  e.type = "action";
  e.title = std::move(title);
  e.date = std::move(date);
  e.description = std::move(description);
  return e;
}

// The kind ends up as the note of a proposed hearing, hence "Судебное заседание" in most expected
// payloads. Values are positional and must follow the member order of CardHearing.
CardHearing card_hearing(std::string date, std::string time, std::string location, std::string result = "",
                         std::string kind = "Судебное заседание") {
  return {std::move(date), std::move(time), std::move(location), std::move(result), std::move(kind)};
}

CardEvent card_event(std::string name, std::string date, std::string time = "", std::string result = "",
                     std::string basis = "", std::string note = "") {
  // The fixed empty string between time and result fills a member that no row sets. Dropping it
  // would shift result, basis and note by one place.
  return {std::move(name), std::move(date), std::move(time), "", std::move(result), std::move(basis), std::move(note)};
}

// "ж" is two bytes, so a byte cut would differ from the code-point cut.
const std::string kLongName = std::string(79, 'a') + "жжж";
// 80 code points but 81 bytes: 79 one-byte letters and the first "ж". A cut at 80 bytes would
// leave half of that letter.
const std::string kLongNameKeyPart = std::string(79, 'a') + "ж";

// The groups follow the order in which diff() emits its drafts, and the last row triggers nearly
// all of them at once to pin that order.
std::vector<Row> rows() {
  return {
      {"EmptyCardBringsNothing", [](Case&, ParsedCard&) {}, {}},
      // 1. number
      {"NumberIntoEmptyCase", [](Case&, ParsedCard& k) { k.number = "  2-15/2026 "; },
       {{"number_set", "2-15/2026", "Номер дела: 2-15/2026", R"({"number":"2-15/2026"})"}}},
      {"NumberOverDashHasNoArrow",
       [](Case& c, ParsedCard& k) {
         // A dash counts as no number, so the summary shows the new value alone instead of "— →
         // 2-15/2026".
         c.number = "—";
         k.number = "2-15/2026";
       },
       {{"number_set", "2-15/2026", "Номер дела: 2-15/2026", R"({"number":"2-15/2026"})"}}},
      {"NumberChangedShowsArrow",
       [](Case& c, ParsedCard& k) {
         // With a real old number the summary shows old and new, while key and payload carry only
         // the new one.
         c.number = "2-1/2025";
         k.number = "2-15/2026";
       },
       {{"number_set", "2-15/2026", "Номер дела: 2-1/2025 → 2-15/2026", R"({"number":"2-15/2026"})"}}},
      {"BlankNumberIsNoNumber", [](Case&, ParsedCard& k) { k.number = " \u00a0 "; }, {}},
      {"SameNumberApartFromBlanks",
       [](Case& c, ParsedCard& k) {
         // Blanks at the ends are trimmed on both sides before comparing, so these two are equal.
         c.number = "2-15/2026 ";
         k.number = " 2-15/2026";
       },
       {}},
      // 2. court
      {"CourtIntoUnassignedCase",
       [](Case& c, ParsedCard& k) {
         // This placeholder counts as no court, and the summary does not show it as an old value.
         // The card's name is trimmed before it reaches key, summary and payload.
         c.court = "Не назначен";
         k.courtName = " Мещанский районный суд ";
       },
       {{"court_set", "Мещанский районный суд", "Суд: Мещанский районный суд", R"({"court":"Мещанский районный суд"})"}}},
      {"CourtIntoUnspecifiedCase",
       [](Case& c, ParsedCard& k) {
         // The second placeholder treated as an empty court.
         c.court = "Не указан";
         k.courtName = "Мещанский районный суд";
       },
       {{"court_set", "Мещанский районный суд", "Суд: Мещанский районный суд", R"({"court":"Мещанский районный суд"})"}}},
      {"CaseNamingACourtNeverGetsOne",
       [](Case& c, ParsedCard& k) {
         // A court already named is kept even when the card disagrees, unlike number and judge,
         // which are replaced.
         c.court = "Тверской районный суд";
         k.courtName = "Мещанский районный суд";
       },
       {}},
      // 3. judge
      {"JudgeEqualApartFromBlanks",
       [](Case& c, ParsedCard& k) {
         c.judge = " Иванова И.И.";
         k.judge = "Иванова И.И.  ";
       },
       {}},
      {"JudgeIntoEmptyCase", [](Case&, ParsedCard& k) { k.judge = "Иванова И.И."; },
       {{"judge_set", "Иванова И.И.", "Судья: Иванова И.И.", R"({"judge":"Иванова И.И."})"}}},
      {"JudgeChanged",
       [](Case& c, ParsedCard& k) {
         // A differing judge is proposed as a replacement, with the old name before the arrow.
         c.judge = "Петров П.П.";
         k.judge = "Иванова И.И.";
       },
       {{"judge_set", "Иванова И.И.", "Судья: Петров П.П. → Иванова И.И.", R"({"judge":"Иванова И.И."})"}}},
      // 4. first instance
      {"LowerCourtAloneWritesAllThreeKeys", [](Case&, ParsedCard& k) { k.lowerCourt = " Тверской суд "; },
       {{"lower_instance_set", "Тверской суд||", "Первая инстанция: суд: Тверской суд",
         R"({"lower_court":"Тверской суд","lower_judge":"","lower_number":""})"}}},
      {"LowerInstanceWhole",
       [](Case&, ParsedCard& k) {
         // The key joins court, judge and number with "|". Empty parts keep their place, so the
         // court alone gives "Тверской суд||", while the summary leaves them out.
         k.lowerCourt = "Тверской суд";
         k.lowerJudge = "Сидоров С.С.";
         k.lowerNumber = "2-7/2025";
       },
       {{"lower_instance_set", "Тверской суд|Сидоров С.С.|2-7/2025",
         "Первая инстанция: суд: Тверской суд, судья: Сидоров С.С., номер: 2-7/2025",
         R"({"lower_court":"Тверской суд","lower_judge":"Сидоров С.С.","lower_number":"2-7/2025"})"}}},
      {"LowerJudgeAndNumberOnly",
       [](Case&, ParsedCard& k) {
         // The missing court leaves a leading "|" in the key and an empty string in the payload,
         // which holds all three keys whatever is known.
         k.lowerJudge = "Сидоров С.С.";
         k.lowerNumber = "2-7/2025";
       },
       {{"lower_instance_set", "|Сидоров С.С.|2-7/2025", "Первая инстанция: судья: Сидоров С.С., номер: 2-7/2025",
         R"({"lower_court":"","lower_judge":"Сидоров С.С.","lower_number":"2-7/2025"})"}}},
      {"LowerInstanceSilentOnceAnyIsFilled",
       [](Case& c, ParsedCard& k) {
         // One filled field silences the whole rule: the lower court is still empty in the case,
         // yet the card's value is not proposed.
         c.lower_number = "2-7/2025";
         k.lowerCourt = "Тверской суд";
       },
       {}},
      // 5. opening date
      {"CreatedIntoEmptyKeepsTheArrow", [](Case&, ParsedCard& k) { k.filedOn = "2026-01-15"; },
       {{"created_set", "2026-01-15", "Дата открытия:  → 2026-01-15", R"({"created":"2026-01-15"})"}}},
      {"CreatedChanged",
       [](Case& c, ParsedCard& k) {
         // The opening date may be replaced, like number and judge. Its summary keeps the arrow
         // even when there was no old date, which gives two blanks before it in the row above.
         c.created = "2026-02-01";
         k.filedOn = " 2026-01-15 ";
       },
       {{"created_set", "2026-01-15", "Дата открытия: 2026-02-01 → 2026-01-15", R"({"created":"2026-01-15"})"}}},
      // 6. hearings
      {"HearingTodayIsProposed",
       [](Case&, ParsedCard& k) { k.hearings = {card_hearing(kToday, "10:00", "№ 5")}; },
       {{"hearing_add", "2026-04-10T10:00", "Заседание 2026-04-10 10:00, Зал № 5",
         R"({"date":"2026-04-10","location":"Зал № 5","note":"Судебное заседание","time":"10:00"})"}}},
      {"HearingYesterdayIsNot", [](Case&, ParsedCard& k) { k.hearings = {card_hearing("2026-04-09", "10:00", "5")}; },
       {}},
      {"HearingWithResultOnMissingDateIsNot",
       [](Case&, ParsedCard& k) { k.hearings = {card_hearing("2026-05-01", "10:00", "5", "Отложено")}; }, {}},
      {"HearingWithoutDateIsSkipped", [](Case&, ParsedCard& k) { k.hearings = {card_hearing("", "10:00", "5")}; }, {}},
      {"LocationVariants",
       [](Case&, ParsedCard& k) {
         // With no court name on the card, the hearing below with a blank location has nothing to
         // fall back on, so its location stays empty.
         k.courtName = "";
         // A bare number, with or without "№", becomes "Зал № 12". Text with anything besides
         // digits, such as "№ Зал 12" or "№ 12а", is kept as it is. The fourth hearing has no time
         // either: its key ends in "T" and its summary stops after the date.
         k.hearings = {card_hearing("2026-05-01", "09:00", "№12"), card_hearing("2026-05-02", "09:00", " 12 "),
                       card_hearing("2026-05-03", "09:00", "№ Зал 12"), card_hearing("2026-05-04", "", "  "),
                       card_hearing("2026-05-05", "09:00", "№ 12а")};
       },
       {{"hearing_add", "2026-05-01T09:00", "Заседание 2026-05-01 09:00, Зал № 12",
         R"({"date":"2026-05-01","location":"Зал № 12","note":"Судебное заседание","time":"09:00"})"},
        {"hearing_add", "2026-05-02T09:00", "Заседание 2026-05-02 09:00, Зал № 12",
         R"({"date":"2026-05-02","location":"Зал № 12","note":"Судебное заседание","time":"09:00"})"},
        {"hearing_add", "2026-05-03T09:00", "Заседание 2026-05-03 09:00, № Зал 12",
         R"({"date":"2026-05-03","location":"№ Зал 12","note":"Судебное заседание","time":"09:00"})"},
        {"hearing_add", "2026-05-04T", "Заседание 2026-05-04",
         R"({"date":"2026-05-04","location":"","note":"Судебное заседание","time":""})"},
        {"hearing_add", "2026-05-05T09:00", "Заседание 2026-05-05 09:00, № 12а",
         R"({"date":"2026-05-05","location":"№ 12а","note":"Судебное заседание","time":"09:00"})"}}},
      {"EmptyLocationTakesTheCourt",
       [](Case& c, ParsedCard& k) {
         // Same court as on the card, so that the court rule adds no draft of its own.
         c.court = "Мещанский районный суд";
         k.courtName = " Мещанский районный суд ";
         // A blank location takes the card's trimmed court name, and a blank kind gives an empty
         // note rather than a missing key.
         k.hearings = {card_hearing("2026-05-01", "", "", "", "")};
       },
       {{"hearing_add", "2026-05-01T", "Заседание 2026-05-01, Мещанский районный суд",
         R"({"date":"2026-05-01","location":"Мещанский районный суд","note":"","time":""})"}}},
      {"PublishedResultUpdatesTheHearing",
       [](Case& c, ParsedCard& k) {
         // A stored hearing is found by its date. This one lies before kToday, so the limit for
         // new hearings does not hold back a published result.
         c.hearings = {hearing(7, "2026-03-01", "")};
         k.hearings = {card_hearing("2026-03-01", "10:00", "5", "Отложено")};
       },
       {{"hearing_update", "7|Отложено", "Результат заседания 2026-03-01: Отложено",
         R"({"hearing_id":7,"result":"Отложено"})"}}},
      {"KnownHearingWithoutResultIsQuiet",
       [](Case& c, ParsedCard& k) {
         // The date is in the future, but it is already stored: nothing is added, and without a
         // result there is nothing to update.
         c.hearings = {hearing(7, "2026-05-01", "")};
         k.hearings = {card_hearing("2026-05-01", "10:00", "5")};
       },
       {}},
      {"FirstHearingOfTheDateDecides",
       [](Case& c, ParsedCard& k) {
         // Two stored hearings share the date. The first already holds this result, so nothing is
         // proposed, although the second has none.
         c.hearings = {hearing(7, "2026-03-01", "Отложено"), hearing(8, "2026-03-01", "")};
         k.hearings = {card_hearing("2026-03-01", "10:00", "5", "Отложено")};
       },
       {}},
      // 7. status
      {"StatusFromTheCardResult",
       [](Case&, ParsedCard& k) { k.result = " Иск удовлетворён "; },
       {{"status_change", "closed", "Статус: активное → завершено (по данным суда: Иск удовлетворён)",
         R"({"status":"closed"})"}}},
      {"StatusFromACapitalisedEventPhrase",
       [](Case&, ParsedCard& k) {
         // The deciding phrase is found inside a longer text and regardless of case. The event has
         // no date, so it closes the case without producing an event_add. The summary uses a fixed
         // wording here instead of quoting a card result.
         k.events = {card_event("Судебное заседание", "", "", "ВЫНЕСЕНО РЕШЕНИЕ по делу")};
       },
       {{"status_change", "closed", "Статус: активное → завершено (по данным суда дело рассмотрено)",
         R"({"status":"closed"})"}}},
      {"OtherEventResultsDoNotClose",
       [](Case&, ParsedCard& k) { k.events = {card_event("Судебное заседание", "", "", "Отложено")}; }, {}},
      {"OnlyActiveCasesAreClosed",
       [](Case& c, ParsedCard& k) {
         // A paused case stays as it is even though the card has a result.
         c.status = "paused";
         k.result = "Иск удовлетворён";
       },
       {}},
      // 8. docket events
      {"DocketEventWithEverything",
       [](Case&, ParsedCard& k) {
         // The description joins result and basis with " · ". The empty note adds no separator,
         // and when all parts are empty the payload has no description key, as in the next row.
         k.events = {card_event("Судебное заседание", "2026-03-01", "10:00", "Отложено", "Неявка", "")};
       },
       {{"event_add", "2026-03-01|Судебное заседание", "Событие 2026-03-01: Судебное заседание",
         R"({"date":"2026-03-01","description":"Отложено · Неявка","time":"10:00","title":"Судебное заседание","type":"action"})"}}},
      {"DocketEventWithoutTimeOrDescription",
       [](Case&, ParsedCard& k) { k.events = {card_event("Регистрация иска", "2026-01-15")}; },
       {{"event_add", "2026-01-15|Регистрация иска", "Событие 2026-01-15: Регистрация иска",
         R"({"date":"2026-01-15","title":"Регистрация иска","type":"action"})"}}},
      {"DocketTextsThatNeedEscapingOrMending",
       [](Case&, ParsedCard& k) { k.events = {card_event("Иск \"А\"\n", "2026-03-02", "", "a\\b\x01", "", "\xC3(")}; },
       {{"event_add", "2026-03-02|Иск \"А\"\n", "Событие 2026-03-02: Иск \"А\"\n",
         R"({"date":"2026-03-02","description":"a\\b\u0001 · �(","title":"Иск \"А\"\n","type":"action"})"}}},
      {"KnownDocketEventAndUndatedOnesAreSkipped",
       [](Case& c, ParsedCard& k) {
         // Stored under the same title and date as the first card entry, which is therefore known.
         c.events = {event("Регистрация иска", "2026-01-15")};
         // The second entry lacks a date and the third a name; neither can become a draft.
         k.events = {card_event("Регистрация иска", "2026-01-15"), card_event("Без даты", ""),
                     card_event("", "2026-01-16")};
       },
       {}},
      {"TwinDocketEventsGiveTwinDrafts",
       [](Case&, ParsedCard& k) {
         // Equal entries within one card are not merged, so two drafts carry the same key. A
         // dedup_key is thus not unique within one result.
         k.events = {card_event("Передача дела судье", "2026-01-16"), card_event("Передача дела судье", "2026-01-16")};
       },
       {{"event_add", "2026-01-16|Передача дела судье", "Событие 2026-01-16: Передача дела судье",
         R"({"date":"2026-01-16","title":"Передача дела судье","type":"action"})"},
        {"event_add", "2026-01-16|Передача дела судье", "Событие 2026-01-16: Передача дела судье",
         R"({"date":"2026-01-16","title":"Передача дела судье","type":"action"})"}}},
      {"LongEventNameKeyTakesEightyCodePoints",
       [](Case&, ParsedCard& k) { k.events = {card_event(kLongName, "2026-01-16")}; },
       {{"event_add", "2026-01-16|" + kLongNameKeyPart, "Событие 2026-01-16: " + kLongName,
         R"({"date":"2026-01-16","title":")" + kLongName + R"(","type":"action"})"}}},
      // 9. parties
      {"PartiesNeedADate",
       [](Case&, ParsedCard& k) {
         k.parties = {{"Истец", "Иванов И.И.", "", ""}};
         // The only docket entry has no date and the card has no filing date, so the party list
         // cannot be dated and is left out.
         k.events = {card_event("Подготовка дела", "")};
       },
       {}},
      // Without a filing date the earliest dated docket entry dates the list, whatever the
      // docket's order.
      {"PartiesOfACardWithoutFilingDateTakeTheEarliestDocketDate",
       [](Case&, ParsedCard& k) {
         k.parties = {{"Истец", "Иванов И.И.", "", ""}};
         // The earliest date, 2026-01-20, stands third. The undated entry must not take part in
         // the minimum, since an empty string sorts before every date. The event drafts themselves
         // keep the card's order.
         k.events = {card_event("Подготовка дела", "2026-02-03"), card_event("Подготовка", ""),
                     card_event("Регистрация", "2026-01-20"), card_event("Заседание", "2026-03-01")};
       },
       {{"event_add", "2026-02-03|Подготовка дела", "Событие 2026-02-03: Подготовка дела",
         R"({"date":"2026-02-03","title":"Подготовка дела","type":"action"})"},
        {"event_add", "2026-01-20|Регистрация", "Событие 2026-01-20: Регистрация",
         R"({"date":"2026-01-20","title":"Регистрация","type":"action"})"},
        {"event_add", "2026-03-01|Заседание", "Событие 2026-03-01: Заседание",
         R"({"date":"2026-03-01","title":"Заседание","type":"action"})"},
        {"event_add", "2026-01-20|Истец: Иванов И.И.", "Стороны по делу: Истец: Иванов И.И.",
         R"({"date":"2026-01-20","description":"Истец: Иванов И.И.","title":"Стороны по делу","type":"action"})"}}},
      {"PartyListEvent",
       [](Case& c, ParsedCard& k) {
         // Equal to the card's filing date, which keeps the opening date rule quiet and leaves
         // only the party draft.
         c.created = "2026-01-15";
         k.filedOn = "2026-01-15";
         // A party without a role appears by name alone, one without a name is dropped, and the
         // rest are joined with "; ".
         k.parties = {{"Истец", "Иванов И.И.", "", ""}, {"", "ООО «Ромашка»", "", ""}, {"Третье лицо", "", "", ""}};
       },
       {{"event_add", "2026-01-15|Истец: Иванов И.И.; ООО «Ромашка»",
         "Стороны по делу: Истец: Иванов И.И.; ООО «Ромашка»",
         R"({"date":"2026-01-15","description":"Истец: Иванов И.И.; ООО «Ромашка»","title":"Стороны по делу","type":"action"})"}}},
      {"TheFilingDateDatesTheListBeforeAnyDocketDate",
       [](Case& c, ParsedCard& k) {
         c.created = "2026-01-15";
         // Known to the case, so the matching card entry gives no draft. Its date is earlier than
         // the filing date, yet the party list still takes 2026-01-15.
         c.events = {event("Регистрация", "2025-12-01")};
         k.filedOn = "2026-01-15";
         k.events = {card_event("Регистрация", "2025-12-01")};
         k.parties = {{"Истец", "Иванов И.И.", "", ""}};
       },
       {{"event_add", "2026-01-15|Истец: Иванов И.И.", "Стороны по делу: Истец: Иванов И.И.",
         R"({"date":"2026-01-15","description":"Истец: Иванов И.И.","title":"Стороны по делу","type":"action"})"}}},
      {"KnownPartyListIsQuiet",
       [](Case& c, ParsedCard& k) {
         c.created = "2026-01-15";
         // The stored list is recognised although its date differs from the filing date, so a
         // changed date does not bring the same parties again.
         c.events = {event("Стороны по делу", "2020-01-01", "Истец: Иванов И.И.")};
         k.filedOn = "2026-01-15";
         k.parties = {{"Истец", "Иванов И.И.", "", ""}};
       },
       {}},
      {"LongPartyListKeyTakesEightyCodePoints",
       [](Case& c, ParsedCard& k) {
         c.created = "2026-01-15";
         k.filedOn = "2026-01-15";
         // Without a role the list text is just the name. Only the key is cut to 80 code points;
         // summary and description keep all 82.
         k.parties = {{"", kLongName, "", ""}};
       },
       {{"event_add", "2026-01-15|" + kLongNameKeyPart, "Стороны по делу: " + kLongName,
         R"({"date":"2026-01-15","description":")" + kLongName + R"(","title":"Стороны по делу","type":"action"})"}}},
      // the rules' order
      {"RulesComeInTheirOrder",
       [](Case& c, ParsedCard& k) {
         // Has no result yet, so the card's hearing of the same date becomes an update carrying id
         // 3.
         c.hearings = {hearing(3, "2026-03-01", "")};
         k.number = "2-15/2026";
         k.courtName = "Мещанский районный суд";
         k.judge = "Иванова И.И.";
         k.lowerNumber = "2-7/2025";
         k.filedOn = "2026-01-15";
         k.result = "Иск удовлетворён";
         // One hearing is new and one is known, giving an add and then an update. The new one has
         // no location and takes the court name set above.
         k.hearings = {card_hearing("2026-05-01", "11:00", ""), card_hearing("2026-03-01", "10:00", "", "Отложено")};
         k.events = {card_event("Регистрация иска", "2026-01-15")};
         k.parties = {{"Истец", "Иванов И.И.", "", ""}};
       },
       {{"number_set", "2-15/2026", "Номер дела: 2-15/2026", R"({"number":"2-15/2026"})"},
        {"court_set", "Мещанский районный суд", "Суд: Мещанский районный суд", R"({"court":"Мещанский районный суд"})"},
        {"judge_set", "Иванова И.И.", "Судья: Иванова И.И.", R"({"judge":"Иванова И.И."})"},
        {"lower_instance_set", "||2-7/2025", "Первая инстанция: номер: 2-7/2025",
         R"({"lower_court":"","lower_judge":"","lower_number":"2-7/2025"})"},
        {"created_set", "2026-01-15", "Дата открытия:  → 2026-01-15", R"({"created":"2026-01-15"})"},
        {"hearing_add", "2026-05-01T11:00", "Заседание 2026-05-01 11:00, Мещанский районный суд",
         R"({"date":"2026-05-01","location":"Мещанский районный суд","note":"Судебное заседание","time":"11:00"})"},
        {"hearing_update", "3|Отложено", "Результат заседания 2026-03-01: Отложено",
         R"({"hearing_id":3,"result":"Отложено"})"},
        {"status_change", "closed", "Статус: активное → завершено (по данным суда: Иск удовлетворён)",
         R"({"status":"closed"})"},
        {"event_add", "2026-01-15|Регистрация иска", "Событие 2026-01-15: Регистрация иска",
         R"({"date":"2026-01-15","title":"Регистрация иска","type":"action"})"},
        {"event_add", "2026-01-15|Истец: Иванов И.И.", "Стороны по делу: Истец: Иванов И.И.",
         R"({"date":"2026-01-15","description":"Истец: Иванов И.И.","title":"Стороны по делу","type":"action"})"}}},
  };
}

// Needs no state of its own; it only carries the row as the test parameter.
class DiffRules : public ::testing::TestWithParam<Row> {};

// Builds both inputs afresh for each row, so no row can affect another.
TEST_P(DiffRules, ProduceExactlyTheseDrafts) {
  const Row& row = GetParam();
  Case stored = active_case();
  ParsedCard card;
  // Runs after the defaults are in place, so a row may override the active status.
  row.setup(stored, card);
  auto drafts = diff(stored, card, kToday);
  // Must stop the test on a mismatch: the loop runs over drafts and indexes row.want with the same
  // i, which would run past its end if there were extra drafts.
  ASSERT_EQ(drafts.size(), row.want.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    // Adds the draft's index to each failure message, since one row may expect several drafts.
    SCOPED_TRACE("draft " + std::to_string(i));
    EXPECT_EQ(drafts[i].kind, row.want[i].kind);
    EXPECT_EQ(drafts[i].dedup_key, row.want[i].key);
    EXPECT_EQ(drafts[i].summary, row.want[i].summary);
    EXPECT_EQ(drafts[i].payload.text(), row.want[i].payload);
    // The text is the one the sorted writer gives its value.
    EXPECT_EQ(db::models::SortedJson(drafts[i].payload.value()), drafts[i].payload);
  }
}

// Turns each row into a test of its own, named after the row instead of its index, so a single
// scenario can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, DiffRules, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(DiffParties, NameAloneWithoutRoleAndNamelessLeftOut) {
  ParsedCard card;
  // The last two values of the first party do not show up in its text; only role and name do.
  card.parties = {{"Ответчик", "Петров", "ст. 1", "7700"}, {"", "Сидоров", "", ""}, {"Истец", "", "", ""}};
  EXPECT_EQ(parties(card), (std::vector<std::string>{"Ответчик: Петров", "Сидоров"}));
}

}  // namespace
}  // namespace dumvel::sync::diff
