// What the court sites send: the page bytes decoded, the card page classified, and the
// three card parsers; the first byte picks the reader, the rest is the page. A federal
// card goes on into the diff against an empty case. Oracle: every draft's payload text
// is the one the sorted writer gives its value.
#include "fuzz.hpp"
#include "sync/diff.hpp"
#include "sync/fetch.hpp"
#include "sync/gas_pravosudie.hpp"
#include "sync/kad_arbitr.hpp"
#include "sync/mos_gorsud.hpp"
#include "sync/site.hpp"

namespace court = dumvel::sync;

namespace {

void diff_against_empty_case(const court::card::ParsedCard& card) {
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
