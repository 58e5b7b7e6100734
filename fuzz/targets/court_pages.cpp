// What the court sites send: the page bytes decoded, the card page classified, and the
// three card parsers; the first byte picks the reader, the rest is the page. A federal
// card goes on into the diff against an empty case. Oracles: a federal card's dates are
// dates and its docket entries and parties have names; every draft's payload text is the
// one the sorted writer gives its value.
#include "fuzz.hpp"
#include "sync/diff.hpp"
#include "sync/fetch.hpp"
#include "sync/gas_pravosudie.hpp"
#include "sync/kad_arbitr.hpp"
#include "sync/mos_gorsud.hpp"
#include "sync/site.hpp"

namespace court = dumvel::sync;

namespace {

// A date the federal parser writes: "" or "YYYY-MM-DD".
bool date_text(const std::string& d) {
  if (d.empty()) return true;
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  return true;
}

// What every federal card keeps, whichever layout read it: dates as dates, and no nameless
// docket entry or party.
void check_federal_card(const court::card::ParsedCard& card) {
  fuzz::check(date_text(card.filedOn) && date_text(card.decidedOn), "a card date is not a date");
  for (const auto& e : card.events) {
    fuzz::check(!e.name.empty(), "a docket entry without a name");
    fuzz::check(date_text(e.date), "a docket date is not a date");
  }
  for (const auto& p : card.parties) fuzz::check(!p.name.empty(), "a party without a name");
}

void diff_against_empty_case(const court::card::ParsedCard& card) {
  check_federal_card(card);
  const dumvel::db::models::Case empty;
  for (const auto& draft : court::diff::diff(empty, card, "2026-01-01"))
    fuzz::check(dumvel::db::models::SortedJson(draft.payload.value()) == draft.payload,
                "a draft's payload text is not the sorted text of its value");
}

}  // namespace

std::vector<std::string> fuzz::seeds() {
  const std::vector<std::string> pages = {
      "<html><body><div id='contentt'><table class='tablcont'><tr><th>Дата</th><th>Событие</th></tr>"
      "<tr><td>01.02.2024</td><td>Судебное заседание</td></tr></table></div></body></html>",
      "<html><body><div class='case-detail'><table><tr><td>Номер дела</td><td>02-1/2026</td></tr></table>"
      "</div></body></html>",
      "<html><body><input id='caseId' value='1'><div id='case_acts'>Акты</div>"
      "<div class='b-chrono-item'><span class='b-reg-date'>01.02.2024</span></div></body></html>",
      "<html><body>Доступ ограничен</body></html>",
      // The compact magistrates' card: "h2" labels and "thead" captions in "tab-content" panes.
      "<html><body><div id=court_name>Участок</div><div class='content lawcase-content'>п»ї<h2>Материал № М-1/2026</h2>"
      "<ul id=tabs><li><span>МАТЕРИАЛ</span></li><li><span>ДВИЖЕНИЕ МАТЕРИАЛА</span></li><li><span>СТОРОНЫ</span></li>"
      "<li><span>ЛИЦА</span></li></ul><div id=contentt><div class=tab-content><table><tr><td><h2>Судья</h2></td>"
      "<td>&nbsp;Иванова</td></tr><tr><td><h2>Дата поступления</h2></td><td>2026-01-14 00:00:00</td></tr></table></div>"
      "<div class=tab-content><table><thead><tr><td><h2>Наименование события</h2></td><td><h2>Результат</h2></td>"
      "<td><h2>Дата события</h2></td><td><h2>Время события</h2></td><td><h2>Дата размещения</h2></td></tr></thead>"
      "<tbody><tr><td>Судебное заседание</td><td></td><td>19.05.2026</td><td>10:15</td><td>01.02.2026</td></tr>"
      "</tbody></table></div><div class=tab-content><table><thead><tr><td><h2>Сторона по делу</h2></td>"
      "<td><h2>Процессуальный статус</h2></td><td><h2>ИНН</h2></td></tr></thead><tbody><tr><td>Петров</td>"
      "<td>Должник</td><td>0</td></tr></tbody></table></div><div class=tab-content><table><tr><td>ФИО</td><td>Статьи</td>"
      "</tr><tr><td>Волков</td><td>ст. 158</td></tr></table></div></div></div></body></html>",
      // The bold-label template in the regional "cont" panes: transposed and one-person parties.
      "<html><body><div class='content lawcase-content'><h2>ДЕЛО № 2-9/2026</h2><ul id=tabs><li id=tab1><a>ДЕЛО</a></li>"
      "<li id=tab2><a>ДВИЖЕНИЕ ДЕЛА</a></li><li id=tab3><a>СТОРОНЫ ПО ДЕЛУ (ТРЕТЬИ ЛИЦА)</a></li><li id=tab4><a>ЛИЦА</a>"
      "</li></ul><div id=contentt><noscript>JS</noscript><div id=cont1><table class=tablcont><tr><td colspan=2><h2>"
      "ОСНОВНЫЕ СВЕДЕНИЯ</h2></td></tr><tr><td><b>Председательствующий судья</b></td><td>Орлов&nbsp;</td></tr></table>"
      "</div><div id=cont2><table class=tablcont><tr><td colspan=4><h2>ДВИЖЕНИЕ ДЕЛА</h2></td></tr><tr><td><b>"
      "Наименование события</b></td><td><b>Дата события</b></td><td><b>Результат события</b></td><td><b>Судья</b></td>"
      "</tr><tr><td>Подготовка&nbsp;</td><td>03.02.2026&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td></tr></table></div>"
      "<div id=cont3><table class=tablcont><tr><td><b>Вид лица, участвующего в деле</b></td><td>Истец&nbsp;</td></tr>"
      "<tr><td><b>Лицо, участвующее в деле (ФИО, наименование)</b></td><td>Кузнецов&nbsp;</td></tr></table></div>"
      "<div id=cont4><table class=tablcont><tr><td><b>Вид участника производства</b></td><td>Лицо&nbsp;</td></tr>"
      "<tr><td><b>Сторона по делу (ФИО, наименование)</b></td><td>Сидоров&nbsp;</td></tr><tr><td><b>ФИО подсудимого"
      "</b></td><td>Волков</td></tr></table></div></div></div></body></html>",
  };
  std::vector<std::string> out;
  for (char kind = 0; kind < 6; ++kind)
    for (const auto& page : pages) out.push_back(std::string(1, kind) + page);
  out.push_back(std::string(1, 5) + "https://mos-gorsud.ru/rs/tverskoj/services/cases/civil/details/1");
  // The Moscow phone layout's label/value tables and an arbitrazh chronology's document link.
  out.push_back(std::string(1, 3) +
                "<html><head><title>Дело | Суд | Портал</title></head><body><div class='row'><div class='left'>"
                "Номер дела ~ материала</div><div class='right'>02-1/2025 (02-2/2024) ∼ М-3/2024</div></div>"
                "<table><tr><td>Дата</td><td>01.02.2025</td></tr><tr><td>Состояние</td><td>Принято</td></tr></table>"
                "<table><tr><td>Дата</td><td>02.02.2025</td></tr><tr><td>Время</td><td>10:00</td></tr>"
                "<tr><td>Зал</td><td>5</td></tr></table><table><tr><td>Вид документа</td><td>Решение</td></tr>"
                "<tr><td>Текст документа</td><td><a href='/d/1'>x</a></td></tr></table></body></html>");
  out.push_back(std::string(1, 2) +
                "<html><body><div class='b-chrono-item' data-date='01.02.2025'><p class='case-type'>Решение</p>"
                "<h2 class='b-case-result'><a class='js-case-result-text--doc_link' "
                "href='/Kad/PdfDocument/a/b/A40-1-2025_20250201_Reshenie.pdf'>x</a></h2></div></body></html>");
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view page = fuzz::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: (void)court::fetch::classify(std::string(page)); break;
    case 1: diff_against_empty_case(court::gas_pravosudie::parse_card(page)); break;
    case 2: (void)court::kad_arbitr::parse_card(page); break;
    case 3: (void)court::mos_gorsud::parse_card(page); break;
    case 4: (void)court::fetch::decode(page, page.size() > 8 ? std::optional(page.substr(0, 8)) : std::nullopt); break;
    default: (void)court::site::court_site(page); break;
  }
  return 0;
}
