// Request lines of about 3.8 MB through the headless bridge, each run paired with the floor
// of reading the same bytes measured just before it: simdjson's validating parse of them, no
// tree (this thread's CPU time, best of three). "ratio" is the median of the runs' ratios to
// their floors. A bridge run's time is the CPU time of the whole process over all its threads
// (start-up included, see BridgeStartOnly, and the reading of lines fed a pipe's worth at a
// time, as standard input gives them; kLinesPerRun lines, so that a run shows what a line
// costs a bridge that is running rather than what starting one costs), a line's parse alone
// (ParseLine) this thread's: pin the run to one core (taskset) that both meet. Three commands:
// one unknown (reading the line is the whole cost), one that reads its argument as a command
// of the program does (the page's text as a string, the records as a list of event records)
// and one that reads the records as a JSON tree (what an argument of any shape costs, as the
// organisations' case data). Beside them, Python's json.loads (run in a child process, its
// own CPU clock, as manual time).
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../paired.hpp"
#include "framework/arg_read.hpp"
#include "framework/commands.hpp"
#include "framework/headless.hpp"
#include "db/models/models.hpp"
#include "framework/json.hpp"

namespace {

using framework::Json;

constexpr int kLinesPerRun = 16;

// About 3.8 MB of arguments: a court page's text (Cyrillic, quotes, newlines) or many small
// records (a case's events).
enum Command { kUnknown = 0, kReadsArgument = 1, kReadsTree = 2 };
const char* const kCommands[] = {"no_such_command", "read_argument", "read_tree"};

const std::string& line_of(int kind, int command = kUnknown) {
  static std::string lines[2][3];
  std::string& line = lines[kind][command];
  if (!line.empty()) return line;
  Json args = Json::object();
  if (kind == 0) {
    std::string html;
    for (int i = 0; html.size() < 3'800'000; ++i)
      html += "<tr class=\"row\"><td>" + std::to_string(i) + "</td><td>Заседание отложено</td></tr>\n";
    args["html"] = html;
  } else {
    Json rows = Json::array();
    for (int i = 0; i < 19'000; ++i)
      rows.push_back({{"id", i},
                      {"type", "hearing"},
                      {"title", "Судебное заседание " + std::to_string(i)},
                      {"date", "2026-03-" + std::to_string(10 + i % 18)},
                      {"time", "10:30"},
                      {"description", "Отложено по ходатайству ответчика"}});
    args["rows"] = rows;
  }
  line = Json{{"id", 1}, {"cmd", kCommands[command]}, {"args", args}}.dump();
  return line;
}

const char* name_of(int kind) { return kind == 0 ? "text" : "records"; }

framework::Context bench_context() {
  framework::Context c;
  c.identifier = "bench.framework";
  c.main_window = {.label = "main", .url = "index.html", .title = "B"};
  c.permission_sets["app"] = {kCommands[kReadsArgument], kCommands[kReadsTree]};
  c.capabilities = {{.identifier = "main", .windows = {"main"}, .permissions = {"app"}}};
  return c;
}

// "read_argument" reads `html` as a string and `rows` as event records, "read_tree" `rows`
// as a JSON tree: commands of the command table, as the program's are.
framework::Builder bench_builder() {
  using dumvel::db::models::CaseEvent;
  using framework::arg;
  auto table = std::make_shared<framework::CommandTable>();
  table->add(framework::sync_command(
      kCommands[kReadsArgument],
      [](const std::optional<std::string>& html, const std::optional<std::vector<CaseEvent>>& rows) {
        benchmark::DoNotOptimize(html);
        benchmark::DoNotOptimize(rows);
        return Json(nullptr);
      },
      arg<std::optional<std::string>>("html"), arg<std::optional<std::vector<CaseEvent>>>("rows")));
  table->add(framework::sync_command(
      kCommands[kReadsTree],
      [](const Json& rows) {
        benchmark::DoNotOptimize(rows);
        return Json(nullptr);
      },
      arg<Json>("rows")));
  framework::Builder builder;
  builder.invoke_handler([table](framework::App& app, framework::Invocation& inv) { return table->dispatch(app, inv); });
  return builder;
}

using bench::cpu_ns;
using bench::median;

// The rows of a records line made event records straight from simdjson's document.
std::vector<dumvel::db::models::CaseEvent> events_by_hand(simdjson::dom::element root) {
  std::vector<dumvel::db::models::CaseEvent> out;
  simdjson::dom::array rows = root["args"]["rows"].get_array().value_unsafe();
  out.reserve(rows.size());
  for (simdjson::dom::object row : rows) {
    auto& e = out.emplace_back();
    e.id = row["id"].get_int64().value_unsafe();
    e.type = row["type"].get_string().value_unsafe();
    e.title = row["title"].get_string().value_unsafe();
    e.date = row["date"].get_string().value_unsafe();
    e.time = std::string(row["time"].get_string().value_unsafe());
    e.description = std::string(row["description"].get_string().value_unsafe());
  }
  return out;
}

// The request stream as standard input gives it from the page's pipe: at most a pipe's worth
// (1 MiB, as the program widens its pipes) per read, over the text where it stands.
class PipeBuf : public std::streambuf {
 public:
  static constexpr std::size_t kPipe = std::size_t{1} << 20;
  explicit PipeBuf(const std::string& text) : text_(text) {}

 protected:
  int_type underflow() override {
    if (at_ >= text_.size()) return traits_type::eof();
    char* begin = const_cast<char*>(text_.data()) + at_;
    const std::size_t n = std::min(kPipe, text_.size() - at_);
    at_ += n;
    setg(begin, begin, begin + n);
    return traits_type::to_int_type(*begin);
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

// simdjson's parse of the kLinesPerRun lines: best of three, this thread's CPU time. With
// `records`, each line's rows are also made the event records a reading command makes, by
// hand from simdjson's document: the floor of reading the records.
std::int64_t simdjson_floor_ns(simdjson::dom::parser& parser, const simdjson::padded_string& line,
                               bool records = false) {
  std::int64_t best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kLinesPerRun; ++i) {
      simdjson::dom::element root;
      benchmark::DoNotOptimize(parser.parse(line).get(root));
      if (records) benchmark::DoNotOptimize(events_by_hand(root));
    }
    const auto took = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
    if (round == 0 || took < best) best = took;
  }
  return best;
}

// The paired counters of a run: its floor, its ratio to it, and for a run that reads the
// records their floor and its ratio to that.
struct Paired {
  std::vector<double> floors, ratios, record_floors, record_ratios;
  void add(std::int64_t took, std::int64_t floor, std::int64_t record_floor) {
    floors.push_back(static_cast<double>(floor) / 1e6);
    ratios.push_back(static_cast<double>(took) / static_cast<double>(floor));
    if (record_floor == 0) return;
    record_floors.push_back(static_cast<double>(record_floor) / 1e6);
    record_ratios.push_back(static_cast<double>(took) / static_cast<double>(record_floor));
  }
  void report(benchmark::State& state) const {
    state.counters["simdjson_ms"] = median(floors);
    state.counters["ratio"] = median(ratios);
    if (record_floors.empty()) return;
    state.counters["records_floor_ms"] = median(record_floors);
    state.counters["ratio_to_records"] = median(record_ratios);
  }
};

// The whole bridge over kLinesPerRun request lines, paired with the floor.
void BridgeRequest(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int command = static_cast<int>(state.range(1));
  const std::string& line = line_of(kind, command);
  std::string input;
  for (int i = 0; i < kLinesPerRun; ++i) input += line + "\n";
  const std::string answer = command == kUnknown ? R"({"id":1,"err":)" : R"({"id":1,"ok":null})";
  simdjson::dom::parser parser;
  const simdjson::padded_string floor_line(line);
  const bool records = kind == 1 && command == kReadsArgument;
  Paired paired;
  for (auto _ : state) {
    const auto floor = simdjson_floor_ns(parser, floor_line);
    const auto record_floor = records ? simdjson_floor_ns(parser, floor_line, true) : 0;
    PipeBuf pipe(input);
    std::istream in(&pipe);
    std::ostringstream out;
    framework::Builder builder = bench_builder();
    const auto before = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const int code = framework::run_stdio_bridge(builder, bench_context(), in, out);
    const auto took = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - before;
    if (code != 0 || !out.str().starts_with(answer)) return state.SkipWithError(out.str().substr(0, 200).c_str());
    state.SetIterationTime(static_cast<double>(took) / 1e9);
    paired.add(took, floor, record_floor);
  }
  const char* commands[] = {", unknown command", ", read", ", read as a tree"};
  state.SetLabel(std::string(name_of(kind)) + commands[command]);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
  paired.report(state);
}

// The same bridge over one short line: what starting and stopping it costs.
void BridgeStartOnly(benchmark::State& state) {
  const std::string input = R"({"id":1,"cmd":"no_such_command","args":{}})" "\n";
  for (auto _ : state) {
    std::istringstream in(input);
    std::ostringstream out;
    framework::Builder builder = bench_builder();
    benchmark::DoNotOptimize(framework::run_stdio_bridge(builder, bench_context(), in, out));
  }
}

// A request line's parse alone, paired with the floor as BridgeRequest is, by way of reading:
// the whole tree (what the window's call channel does with a message's text, and what the
// bridge did before it read members), the members the bridge reads of a request with an
// unknown command (id, cmd, window, bytes, the arguments' object), and those plus the one
// argument a command reads where it stands (`html` as a string, `rows` as event records).
enum Way { kTree = 0, kMembers = 1, kMembersAndArgument = 2 };

void read_line(std::string_view line, int way) {
  if (way == kTree) {
    auto parsed = framework::parse_json(line);
    benchmark::DoNotOptimize(parsed);
    return;
  }
  // As the bridge parses it: in its block, padding after it.
  auto request = framework::parse_json_members(line, true);
  if (!request) throw std::runtime_error("the line is not read as members");
  for (const char* key : {"id", "cmd", "window", "bytes"}) benchmark::DoNotOptimize(request->find(key));
  auto args = request->members("args");
  if (way == kMembersAndArgument) {
    using Events = std::vector<dumvel::db::models::CaseEvent>;
    if (auto html = args->view("html")) benchmark::DoNotOptimize(framework::ArgReader<std::string>::read_view(*html));
    if (auto rows = args->view("rows")) benchmark::DoNotOptimize(framework::ArgReader<Events>::read_view(*rows));
  }
}

void ParseLine(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int way = static_cast<int>(state.range(1));
  const std::string& line = line_of(kind);
  std::string block = line + std::string(framework::kJsonPadding, ' ');
  const std::string_view padded(block.data(), line.size());
  simdjson::dom::parser parser;
  const simdjson::padded_string floor_line(line);
  const bool records = kind == 1 && way == kMembersAndArgument;
  Paired paired;
  for (auto _ : state) {
    const auto floor = simdjson_floor_ns(parser, floor_line);
    const auto record_floor = records ? simdjson_floor_ns(parser, floor_line, true) : 0;
    const auto before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kLinesPerRun; ++i) read_line(padded, way);
    const auto took = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
    state.SetIterationTime(static_cast<double>(took) / 1e9);
    paired.add(took, floor, record_floor);
  }
  const char* ways[] = {"whole tree", "members", "members and the argument"};
  state.SetLabel(std::string(name_of(kind)) + ", " + ways[way]);
  state.SetBytesProcessed(state.iterations() * kLinesPerRun * static_cast<std::int64_t>(line.size()));
  paired.report(state);
}

// Floor: simdjson's validating parse of the same bytes where they stand, no tree.
void SimdjsonParseFloor(benchmark::State& state) {
  const std::string& line = line_of(static_cast<int>(state.range(0)));
  const simdjson::padded_string padded(line);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (int i = 0; i < kLinesPerRun; ++i) {
      simdjson::dom::element root;
      benchmark::DoNotOptimize(parser.parse(padded).get(root));
    }
  }
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * kLinesPerRun * static_cast<std::int64_t>(line.size()));
}

// Floor: Python's json.loads of the same bytes, kLinesPerRun times, timed inside Python.
void PythonJsonLoadsFloor(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto path = std::filesystem::temp_directory_path() / ("framework-bench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path, std::ios::binary) << line_of(kind);
  const std::string script = "import json,sys,time\n"
                             "b=open(sys.argv[1],'rb').read()\n"
                             "t=time.process_time()\n"
                             "for _ in range(" + std::to_string(kLinesPerRun) + "): json.loads(b)\n"
                             "print(time.process_time()-t)\n";
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) return state.SkipWithError("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", "-c", script.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Up to the end: an unbuffered Python (PYTHONUNBUFFERED) writes the number and its
    // newline apart, and a reader gone after the first would fail the second.
    char text[64] = {};
    ssize_t n = 0;
    for (ssize_t got = 0; n < static_cast<ssize_t>(sizeof text) - 1; n += got) {
      got = ::read(out[0], text + n, sizeof text - 1 - static_cast<std::size_t>(n));
      if (got <= 0) break;
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("python3 failed");
    state.SetIterationTime(std::stod(text));
  }
  std::filesystem::remove(path);
  state.SetLabel(name_of(kind));
  state.SetBytesProcessed(state.iterations() * kLinesPerRun * static_cast<std::int64_t>(line_of(kind).size()));
}

BENCHMARK(BridgeRequest)->ArgsProduct({{0, 1}, {kUnknown, kReadsArgument, kReadsTree}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BridgeStartOnly)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ParseLine)->ArgsProduct({{0, 1}, {kTree, kMembers, kMembersAndArgument}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonParseFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PythonJsonLoadsFloor)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
