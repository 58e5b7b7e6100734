// A large federal court card (thousands of movement rows), in the classic, the tabbed and the
// compact magistrates' layout: the whole card parse against the HTML parse alone, so the cost
// of the card's own reading shows beside the parser library's.
#include <benchmark/benchmark.h>
#include <myhtml/myhtml.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "db/database.hpp"
#include "db/models/models.hpp"
#include "repository/bookkeeping.hpp"
#include "support/app_session.hpp"
#include "support/sealed_floor.hpp"
#include "support/child.hpp"
#include "sync/gas_pravosudie.hpp"
#include "sync/html.hpp"

namespace {

using namespace dumvel;

std::string two(int n) { return std::to_string(100 + n).substr(1); }

// Docket row `i`: its date, and its name (a hearing every fifth row).
std::string docket_date(int i) {
  return two(1 + i % 28) + "." + two(1 + i / 28 % 12) + "." + std::to_string(2000 + i / 336);
}
std::string docket_name(int i) {
  return std::string(i % 5 == 0 ? "Судебное заседание" : "Передача дела судье") + " " + std::to_string(i);
}

// The classic card layout with `rows` movement rows, a hearing every fifth, and as many
// parties and acts as a long case collects.
std::string large_card(int rows) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"windows-1251\"><title>Областной суд</title>"
      "<script>function openPrintWinCases(n) {}</script></head><body>"
      "<div class=\"publishInfo\">Информация по делу изменено: 12.03.2024 10:15</div>"
      "<a href=\"/modules.php?name=sud_delo&amp;srv_num=1&amp;name_op=case&amp;vnkod=63OS0000&amp;case_id=77\">"
      "Печать</a><a href=\"#\" onclick=\"openPrintWinCases('33-4521/2024'); return false;\">Версия для печати</a>"
      "<table id=\"tablcont\"><tr><th colspan=\"2\">ДЕЛО</th></tr>"
      "<tr><td>Уникальный идентификатор дела</td><td>63RS0038-01-2023-004512-17</td></tr>"
      "<tr><td>Дата поступления</td><td>05.02.2024</td></tr>"
      "<tr><td>Категория дела</td><td>Споры, возникающие из трудовых отношений</td></tr>"
      "<tr><td>Судья</td><td>Иванова&nbsp;А.&nbsp;В.</td></tr>"
      "<tr><td>Результат рассмотрения</td><td>Решение оставлено без изменения</td></tr></table>"
      "<table id=\"tablcont\"><tr><th colspan=\"7\">ДВИЖЕНИЕ ДЕЛА</th></tr>"
      "<tr><td>Наименование события</td><td>Дата</td><td>Время</td><td>Место</td><td>Результат</td>"
      "<td>Основание</td><td>Примечание</td></tr>";
  for (int i = 0; i < rows; ++i) {
    const std::string date = docket_date(i);
    const bool hearing = i % 5 == 0;
    page += "<tr><td>" + docket_name(i) + "</td><td>" + date + "</td><td>10:" + two(i % 60) + "</td><td>зал № " +
            std::to_string(i % 9) + "</td><td>" + (hearing ? "Отложено" : "") + "</td><td>" +
            (hearing ? "Неявка стороны" : "") + "</td><td></td></tr>";
  }
  page += "</table><table id=\"tablcont\"><tr><th colspan=\"4\">СТОРОНЫ ПО ДЕЛУ</th></tr>"
          "<tr><td>Вид лица, участвующего в деле</td><td>Фамилия / наименование</td><td>ИНН</td><td>КПП</td></tr>";
  for (int i = 0; i < rows / 50; ++i)
    page += "<tr><td>ТРЕТЬЕ ЛИЦО</td><td>Участник " + std::to_string(i) + "</td><td></td><td></td></tr>";
  page += "</table><table id=\"tablcont\"><tr><th>СУДЕБНЫЕ АКТЫ</th></tr>";
  for (int i = 0; i < rows / 50; ++i)
    page += "<tr><td>12.03.2024</td><td><a href=\"/modules.php?name=sud_delo&amp;name_op=doc&amp;id=" +
            std::to_string(i) + "\">Определение</a></td></tr>";
  page += "</table></body></html>";
  return page;
}

// The tabbed layout with as many docket rows, each table repeated for phones and in a hidden
// print copy, as the sites serve it.
std::string large_tabbed_card(int rows) {
  std::string events = "<tr><th>Наименование события</th><th>Дата</th><th>Время</th><th>Место проведения</th>"
                       "<th>Результат события</th><th>Основание для выбранного результата события</th>"
                       "<th>Примечание</th><th>Дата размещения</th></tr>";
  for (int i = 0; i < rows; ++i) {
    const std::string date = docket_date(i);
    events += "<tr><td>" + docket_name(i) + "</td><td>" + date + "</td><td>10:" + two(i % 60) + "</td><td>Зал № " +
              std::to_string(i % 9) + "</td><td>" + (i % 5 == 0 ? "Отложено" : "") + "</td><td></td><td></td><td>" +
              date + "</td></tr>";
  }
  std::string persons = "<tr><th>Вид лица, участвующего в деле</th><th>Фамилия / наименование</th><th>ИНН</th></tr>";
  for (int i = 0; i < rows / 50; ++i) persons += "<tr><td>ТРЕТЬЕ ЛИЦО</td><td>Участник " + std::to_string(i) + "</td><td></td></tr>";
  const std::string tables = "<table class=\"law-case-table\">" + events + "</table>";
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Кировский районный суд</title></head><body>"
         "<a href=\"/modules.php?name=sud_delo&amp;op=sf&amp;vnkod=63RS0012\">Поиск</a><div id=\"case_window\">"
         "<div class=\"case-num\">ДЕЛО № 2-1540/2025 ~ М-1123/2025</div><ul id=\"case_bookmarks\">"
         "<li id=\"tab_id_Case\">Дело</li><li id=\"tab_id_EventList\">Движение дела</li>"
         "<li id=\"tab_id_PersonList\">Стороны</li></ul>"
         "<div class=\"lawcase-tab-content\" id=\"tab_content_Case\"><table class=\"law-case-table\">"
         "<tr><td><b>Дата поступления</b></td><td>14.03.2025</td></tr><tr><td><b>Судья</b></td><td>Андреева А. А.</td></tr>"
         "</table></div><div class=\"lawcase-tab-content\" id=\"tab_content_EventList\" style=\"display:none\">" +
         tables + "<div class=\"mobile-lawcase-item\">" + tables + "</div></div>"
         "<div class=\"lawcase-tab-content\" id=\"tab_content_PersonList\" style=\"display:none\">"
         "<table class=\"law-case-table\">" + persons + "</table></div></div>"
         "<div id=\"print_version\" style=\"display:none\">" + tables + "</div></body></html>";
}

// The compact magistrates' layout ("h2" labels, "thead" captions) with as many docket rows in
// the sites' commonest column order, and its parties by caption.
std::string large_compact_card(int rows) {
  const auto td = [](const std::string& text) { return "<td class=\"vert-align\">" + text + "</td>"; };
  const auto captions = [](std::initializer_list<const char*> names) {
    std::string out = "<thead class=\"vert-align\"><tr class=\"text-center\">";
    for (const char* n : names) out += std::string("<td class=\"vert-align\"><h2>") + n + "</h2></td>";
    return out + "</tr></thead><tbody>";
  };
  std::string events = captions({"Наименование события", "Результат события", "Дата события", "Время события", "Судья",
                                 "Дата размещения"});
  for (int i = 0; i < rows; ++i) {
    const std::string date = docket_date(i);
    events += "<tr>" + td(docket_name(i)) + td(i % 5 == 0 ? "Перенесено по причинам: неявка" : "") + td(date) +
              td("10:" + two(i % 60)) + td(i % 5 == 0 ? "Решение принял: Иванова А. В." : "") + td(date) + "</tr>";
  }
  std::string persons = captions({"Процессуальный статус лица, участвующего в деле",
                                  "Лицо, участвующее в деле (ФИО, наименование)", "ИНН"});
  for (int i = 0; i < rows / 50; ++i) persons += "<tr>" + td("Иное лицо") + td("Участник " + std::to_string(i)) + td("") + "</tr>";
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Судебный участок № 3</title></head><body>"
         "<div id=\"court_name\">Судебный участок № 3 Кировского судебного района</div>"
         "<div class=\"content lawcase-content\"><h2>ДЕЛО № 2-231/2026</h2><ul id=\"tabs\"><li><span>ДЕЛО</span></li>"
         "<li><span>ДВИЖЕНИЕ ДЕЛА</span></li><li><span>СТОРОНЫ</span></li></ul><div id=\"contentt\">"
         "<div class=\"tab-content\"><table class=\"table\"><tr><td><h2>Председательствующий судья</h2></td>"
         "<td class=\"vert-align\">&nbsp;Иванова А. В.</td></tr><tr><td><h2>Категория</h2></td>"
         "<td class=\"vert-align\">&nbsp;Иски о взыскании</td></tr></table></div>"
         "<div class=\"tab-content\" style=\"display: none;\"><table class=\"table\">" + events + "</tbody></table></div>"
         "<div class=\"tab-content\" style=\"display: none;\"><table class=\"table\">" + persons + "</tbody></table></div>"
         "</div></div></body></html>";
}

enum Layout { kClassic = 0, kTabbed = 1, kCompact = 2 };

const std::string& page_of(int rows, int layout) {
  static std::string cached;
  static int cached_rows = -1, cached_layout = -1;
  if (cached_rows != rows || cached_layout != layout) {
    cached = layout == kTabbed ? large_tabbed_card(rows) : layout == kCompact ? large_compact_card(rows) : large_card(rows);
    cached_rows = rows;
    cached_layout = layout;
  }
  return cached;
}

void BM_CardParse(benchmark::State& state) {
  const auto& page = page_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t events = 0;
  for (auto _ : state) {
    auto card = sync::gas_pravosudie::parse_card(page);
    events = card.events.size();
    benchmark::DoNotOptimize(card);
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["page_kb"] = static_cast<double>(page.size()) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
}

// One bare MyHTML parse, set up and torn down as Document::parse does, without our markup bound.
void bare_parse(const std::string& page) {
  myhtml_t* myhtml = myhtml_create();
  myhtml_init(myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  myhtml_tree_t* tree = myhtml_tree_create();
  myhtml_tree_init(tree, myhtml);
  myhtml_parse(tree, MyENCODING_UTF_8, page.data(), page.size());
  benchmark::DoNotOptimize(myhtml_tree_get_document(tree));
  myhtml_tree_destroy(tree);
  myhtml_destroy(myhtml);
}

// The floor: MyHTML alone.
void BM_HtmlParseAlone(benchmark::State& state) {
  const auto& page = page_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // Alone in a fresh process this loop ran about ten times slower: MyHTML's blocks met fresh
  // pages on every parse (page faults and clearing). One untimed card parse first leaves
  // the allocator as BM_CardParse meets it, whichever benchmarks the filter picks.
  benchmark::DoNotOptimize(sync::gas_pravosudie::parse_card(page));
  for (auto _ : state) bare_parse(page);
  state.counters["page_kb"] = static_cast<double>(page.size()) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
}

// Arguments: docket rows, then the layout (0 classic, 1 tabbed, 2 compact).
BENCHMARK(BM_CardParse)->ArgsProduct({{1000, 5000}, {kClassic, kTabbed, kCompact}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlParseAlone)->ArgsProduct({{1000, 5000}, {kClassic, kTabbed, kCompact}})->Unit(benchmark::kMillisecond);

// The whole `ingest_card_html` command on the real program (headless, a child process, as
// the tests drive it): the bridge's read of the request, the parse, the diff, the proposals,
// the sealed write and the report. Each iteration imports the page into a fresh case linked
// to its card, so every docket row is a new proposal; the case is deleted afterwards. The
// time is the child's CPU time over all its threads (manual time) around the one request,
// to set beside the floor's CPU time on a loaded machine. The program's start-up and its
// first import (the heap and the engine's caches growing to the size of such a card) come
// before the timed requests: the figure is the command's own cost in a running program.
// The cores of a shared machine change speed from one second to the next, so each import
// is paired with the floor measured just before it: the bare parse, best of three, in CPU
// time. "ratio" is the median of the imports' ratios to their floors. Pin the run to one
// core (taskset) so that both meet the same core.
std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The floor's parses run in a process of their own that does nothing else: in this one,
// the replies read between imports leave the heap in a state where the same parse took
// from 10 to 23 ms.
class FloorProcess {
 public:
  explicit FloorProcess(const std::string& page) {
    int ask[2], answer[2];
    if (::pipe(ask) != 0) return;
    if (::pipe(answer) != 0) {
      for (int fd : ask) ::close(fd);
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      for (int fd : {ask[0], ask[1], answer[0], answer[1]}) ::close(fd);
      return;
    }
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(answer[0]);
      serve(page, ask[0], answer[1]);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
  }
  FloorProcess(const FloorProcess&) = delete;
  FloorProcess& operator=(const FloorProcess&) = delete;
  ~FloorProcess() {
    if (ask_ >= 0) ::close(ask_);
    if (answer_ >= 0) ::close(answer_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  struct Floor {
    std::int64_t parse_ns = 0;
    std::int64_t seal_ns = 0;  // one seal of `seal_bytes`, in pieces through one small buffer
  };
  // The best of three bare parses and of three seals, in nanoseconds; zeros when the process is gone.
  Floor measure(std::int64_t seal_bytes = 0) {
    Floor floor;
    if (ask_ < 0) return floor;
    if (::write(ask_, &seal_bytes, sizeof seal_bytes) != sizeof seal_bytes ||
        ::read(answer_, &floor, sizeof floor) != sizeof floor)
      return {};
    return floor;
  }

 private:
  template <class F>
  static std::int64_t best_of_three(F&& work) {
    std::int64_t best = 0;
    for (int i = 0; i < 3; ++i) {
      const auto before = thread_cpu_ns();
      work();
      const auto took = thread_cpu_ns() - before;
      if (i == 0 || took < best) best = took;
    }
    return best;
  }

  [[noreturn]] static void serve(const std::string& page, int in, int out) {
    // As in BM_HtmlParseAlone: without one card parse first, the allocator gave each parse
    // fresh pages and the floor took 68 ms.
    benchmark::DoNotOptimize(sync::gas_pravosudie::parse_card(page));
    std::vector<std::uint8_t> image;
    const bench_floor::Key key{};
    std::int64_t seal_bytes = 0;
    while (::read(in, &seal_bytes, sizeof seal_bytes) == sizeof seal_bytes) {
      Floor floor;
      floor.parse_ns = best_of_three([&] { bare_parse(page); });
      if (seal_bytes > 0) {
        image.resize(static_cast<std::size_t>(seal_bytes), 0x42);
        floor.seal_ns = best_of_three([&] { bench_floor::seal_into(key, image, -1); });
      }
      if (::write(out, &floor, sizeof floor) != sizeof floor) break;
    }
    ::_exit(0);
  }

  int pid_ = -1;
  int ask_ = -1;
  int answer_ = -1;
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const auto n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::int64_t child_cpu_ns(int pid) {
  std::int64_t total = 0;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream stat(task.path() / "schedstat");
    std::int64_t run_ns = 0;
    if (stat >> run_ns) total += run_ns;
  }
  return total;
}

// Makes the database of the session's home `megabytes` larger while the program is stopped:
// templates are stored whole as BLOBs, the usual way a database grows.
std::expected<std::int64_t, std::string> grow_database(test_support::AppSession& app, const std::string& home,
                                                       std::int64_t megabytes) {
  app.stop();
  auto store = platform::store_from_setting("file:" + home + "/credentials");
  if (!store) return std::unexpected(store.error());
  auto database = db::Database::open(app.data_dir(), *store, repository::bookkeeping::hooks());
  if (!database) return std::unexpected(database.error().display());
  db::Bytes content(static_cast<std::size_t>(megabytes) << 20, 0x42);
  auto filled = (*database)->write([&](db::Connection& c) {
    return db::execute(c,
                       "INSERT INTO templates (name, file_name, content, created_at) VALUES ('t', 't.docx', ?1, "
                       "'2024-01-01')",
                       content);
  });
  if (!filled) return std::unexpected(filled.error().display());
  const auto image = static_cast<std::int64_t>(std::filesystem::file_size((*database)->path())) - 28;
  database->reset();
  app.restart();
  return image;
}

// Arguments: docket rows, layout, then the megabytes the database holds besides (0: a new
// database). With a large database the floor is the parse plus one seal of its image, the
// least a write of the import must add.
void BM_IngestCardHtml(benchmark::State& state) {
  const auto& page = page_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (std::getenv("DUMVEL_BINARY_DIR") == nullptr) setenv("DUMVEL_BINARY_DIR", DUMVEL_BUILD_DIR, 1);
  FloorProcess floor_process(page);  // forked before the program's threads start
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  std::int64_t image_bytes = 0;
  if (state.range(2) > 0) {
    auto grown = grow_database(app, dir.path(), state.range(2));
    if (!grown) return state.SkipWithError(grown.error().c_str());
    image_bytes = *grown;
  }
  db::models::Case form;
  form.number = "2-1/2026";
  form.type = "Гражданское";
  form.title = "О взыскании долга";
  form.status = "active";
  form.priority = "high";
  form.created = "2026-03-01";
  const nlohmann::ordered_json input = {
      {"provider", "gas_pravosudie"},
      {"cardUrl", "https://oblsud.sam.sudrf.ru/modules.php?name=sud_delo&srv_num=1&name_op=case&case_id=77"}};
  // One import of a fresh case: the child's CPU time for the request, or the error.
  auto import_once = [&](std::size_t& proposals) -> std::expected<std::int64_t, std::string> {
    auto made = app.call("create_case", {{"case", nlohmann::ordered_json(form)}});
    if (!made.ok) return std::unexpected(made.error());
    const auto id = made.value["id"].get<std::int64_t>();
    if (auto linked = app.call("attach_case_source", {{"caseId", id}, {"input", input}}); !linked.ok)
      return std::unexpected(linked.error());
    const auto before = child_cpu_ns(app.pid());
    auto answer = app.call("ingest_card_html", {{"caseId", id}, {"html", page}});
    const auto after = child_cpu_ns(app.pid());
    if (!answer.ok || answer.value["status"] != "ok") return std::unexpected(answer.error());
    proposals = answer.value["proposals"].size();
    if (auto gone = app.call("delete_case", {{"id", id}}); !gone.ok) return std::unexpected(gone.error());
    return after - before;
  };
  std::size_t proposals = 0;
  auto first = import_once(proposals);
  if (!first) return state.SkipWithError(first.error().c_str());
  std::vector<double> floors, seals, ratios;
  for (auto _ : state) {
    const auto floor = floor_process.measure(image_bytes);
    if (floor.parse_ns <= 0) return state.SkipWithError("the floor's process is gone");
    auto cpu = import_once(proposals);
    if (!cpu) return state.SkipWithError(cpu.error().c_str());
    state.SetIterationTime(static_cast<double>(*cpu) / 1e9);
    const auto floor_ns = floor.parse_ns + floor.seal_ns;
    floors.push_back(static_cast<double>(floor_ns) / 1e6);
    seals.push_back(static_cast<double>(floor.seal_ns) / 1e6);
    ratios.push_back(static_cast<double>(*cpu) / static_cast<double>(floor_ns));
  }
  state.counters["floor_ms"] = median(floors);
  if (image_bytes > 0) {
    state.counters["seal_ms"] = median(seals);
    state.counters["db_MB"] = static_cast<double>(image_bytes) / (1 << 20);
  }
  state.counters["ratio"] = median(ratios);
  state.counters["proposals"] = static_cast<double>(proposals);
  state.counters["page_kb"] = static_cast<double>(page.size()) / 1024.0;
  state.counters["first_ms"] = static_cast<double>(*first) / 1e6;  // the untimed first import
}
BENCHMARK(BM_IngestCardHtml)->ArgsProduct({{5000}, {kClassic, kCompact}, {0}})->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestCardHtml)->Args({5000, kClassic, 200})->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
