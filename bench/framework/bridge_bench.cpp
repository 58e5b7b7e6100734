// Request lines of about 3.8 MB through the headless bridge, each run paired with the floor
// of reading the same bytes measured just before it: simdjson's validating parse of them, no
// tree (this thread's CPU time, best of three). "ratio" is the median of the runs' ratios to
// their floors. A bridge run's time is the CPU time of the whole process over all its threads
// (start-up and the reading of lines included, see BridgeStartOnly), a line's parse alone
// (ParseLine) this thread's: pin the run to one core (taskset) that both meet. Two commands:
// one unknown (reading the line is the whole cost) and one that reads its argument (the page's
// text as a string, the records as a JSON tree). Beside them, Python's json.loads (run in a
// child process, its own CPU clock, as manual time).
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
#include "framework/headless.hpp"
#include "framework/json.hpp"

namespace {

using framework::Json;

constexpr int kLinesPerRun = 4;

// About 3.8 MB of arguments: a court page's text (Cyrillic, quotes, newlines) or many small records.
enum Command { kUnknown = 0, kReadsArgument = 1 };
const char* const kCommands[] = {"no_such_command", "read_argument"};

const std::string& line_of(int kind, int command = kUnknown) {
  static std::string lines[2][2];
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
    for (int i = 0; i < 56'000; ++i)
      rows.push_back({{"id", i}, {"name", "Иванов Иван " + std::to_string(i)}, {"sum", i * 1.5}, {"open", i % 2 == 0}});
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
  c.permission_sets["app"] = {kCommands[kReadsArgument]};
  c.capabilities = {{.identifier = "main", .windows = {"main"}, .permissions = {"app"}}};
  return c;
}

// "read_argument" reads `html` as a string or `rows` as a JSON tree, as command rows do.
framework::Builder bench_builder() {
  framework::Builder builder;
  builder.invoke_handler([](framework::App&, framework::Invocation& inv) {
    if (inv.command != kCommands[kReadsArgument]) return false;
    auto html = framework::payload_value(inv.command, "html", inv.payload, true);
    auto rows = framework::payload_value(inv.command, "rows", inv.payload, true);
    bool ok = html && rows;
    if (ok && !(*html)->is_null()) ok = framework::ArgReader<std::string>::read(**html).has_value();
    if (ok && !(*rows)->is_null()) ok = framework::ArgReader<Json>::read(**rows).has_value();
    if (ok)
      inv.reply.resolve(Json(nullptr));
    else
      inv.reply.reject(Json("unread"));
    return true;
  });
  return builder;
}

using bench::cpu_ns;
using bench::median;

// simdjson's parse of the kLinesPerRun lines: best of three, this thread's CPU time.
std::int64_t simdjson_floor_ns(simdjson::dom::parser& parser, const std::string& line) {
  std::int64_t best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kLinesPerRun; ++i) {
      simdjson::dom::element root;
      benchmark::DoNotOptimize(parser.parse(line.data(), line.size()).get(root));
    }
    const auto took = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
    if (round == 0 || took < best) best = took;
  }
  return best;
}

// The whole bridge over kLinesPerRun request lines, paired with the floor.
void BridgeRequest(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int command = static_cast<int>(state.range(1));
  const std::string& line = line_of(kind, command);
  std::string input;
  for (int i = 0; i < kLinesPerRun; ++i) input += line + "\n";
  const std::string answer = command == kReadsArgument ? R"({"id":1,"ok":null})" : R"({"id":1,"err":)";
  simdjson::dom::parser parser;
  std::vector<double> floors, ratios;
  for (auto _ : state) {
    const auto floor = simdjson_floor_ns(parser, line);
    std::istringstream in(input);
    std::ostringstream out;
    framework::Builder builder = bench_builder();
    const auto before = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const int code = framework::run_stdio_bridge(builder, bench_context(), in, out);
    const auto took = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - before;
    if (code != 0 || !out.str().starts_with(answer)) return state.SkipWithError(out.str().substr(0, 200).c_str());
    state.SetIterationTime(static_cast<double>(took) / 1e9);
    floors.push_back(static_cast<double>(floor) / 1e6);
    ratios.push_back(static_cast<double>(took) / static_cast<double>(floor));
  }
  state.SetLabel(std::string(name_of(kind)) + (command == kReadsArgument ? ", read" : ", unknown command"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
  state.counters["simdjson_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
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
// argument a command reads (`html` as a string, `rows` as a tree).
enum Way { kTree = 0, kMembers = 1, kMembersAndArgument = 2 };

void read_line(const std::string& line, int way) {
  if (way == kTree) {
    auto parsed = framework::parse_json(line);
    benchmark::DoNotOptimize(parsed);
    return;
  }
  auto request = framework::parse_json_members(line);
  if (!request) throw std::runtime_error("the line is not read as members");
  for (const char* key : {"id", "cmd", "window", "bytes"}) benchmark::DoNotOptimize(request->find(key));
  auto args = request->members("args");
  if (way == kMembersAndArgument) {
    if (const Json* html = args->find("html")) benchmark::DoNotOptimize(framework::ArgReader<std::string>::read(*html));
    if (const Json* rows = args->find("rows")) benchmark::DoNotOptimize(framework::ArgReader<Json>::read(*rows));
  }
}

void ParseLine(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int way = static_cast<int>(state.range(1));
  const std::string& line = line_of(kind);
  simdjson::dom::parser parser;
  std::vector<double> floors, ratios;
  for (auto _ : state) {
    const auto floor = simdjson_floor_ns(parser, line);
    const auto before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kLinesPerRun; ++i) read_line(line, way);
    const auto took = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
    state.SetIterationTime(static_cast<double>(took) / 1e9);
    floors.push_back(static_cast<double>(floor) / 1e6);
    ratios.push_back(static_cast<double>(took) / static_cast<double>(floor));
  }
  const char* ways[] = {"whole tree", "members", "members and the argument"};
  state.SetLabel(std::string(name_of(kind)) + ", " + ways[way]);
  state.SetBytesProcessed(state.iterations() * kLinesPerRun * static_cast<std::int64_t>(line.size()));
  state.counters["simdjson_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
}

// Floor: simdjson's validating parse of the same bytes, no tree.
void SimdjsonParseFloor(benchmark::State& state) {
  const std::string& line = line_of(static_cast<int>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (int i = 0; i < kLinesPerRun; ++i) {
      simdjson::dom::element root;
      benchmark::DoNotOptimize(parser.parse(line.data(), line.size()).get(root));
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

BENCHMARK(BridgeRequest)->ArgsProduct({{0, 1}, {kUnknown, kReadsArgument}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BridgeStartOnly)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ParseLine)->ArgsProduct({{0, 1}, {kTree, kMembers, kMembersAndArgument}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonParseFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PythonJsonLoadsFloor)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
