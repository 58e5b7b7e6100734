// A request line through the headless bridge, and the parse the window's call channel does,
// beside the floors of reading the same bytes: simdjson's parse alone and Python's
// json.loads (run in a child process, its own CPU clock, reported as manual time). The
// machine is shared: compare CPU times (the bridge's over all its threads), not wall times.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/headless.hpp"
#include "framework/json.hpp"

namespace {

using framework::Json;

constexpr int kLinesPerRun = 4;

// About 3.8 MB of arguments: a court page's text (Cyrillic, quotes, newlines) or many small records.
const std::string& line_of(int kind) {
  static std::string lines[2];
  std::string& line = lines[kind];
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
  line = Json{{"id", 1}, {"cmd", "no_such_command"}, {"args", args}}.dump();
  return line;
}

const char* name_of(int kind) { return kind == 0 ? "text" : "records"; }

framework::Context bench_context() {
  framework::Context c;
  c.identifier = "bench.framework";
  c.main_window = {.label = "main", .url = "index.html", .title = "B"};
  c.capabilities = {{.identifier = "main", .windows = {"main"}, .permissions = {}}};
  return c;
}

// The whole bridge over kLinesPerRun request lines (an unknown command: the read is the cost).
void BridgeRequest(benchmark::State& state) {
  const std::string& line = line_of(static_cast<int>(state.range(0)));
  std::string input;
  for (int i = 0; i < kLinesPerRun; ++i) input += line + "\n";
  for (auto _ : state) {
    std::istringstream in(input);
    std::ostringstream out;
    framework::Builder builder;
    benchmark::DoNotOptimize(framework::run_stdio_bridge(builder, bench_context(), in, out));
  }
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// The same bridge over one short line: what starting and stopping it costs.
void BridgeStartOnly(benchmark::State& state) {
  const std::string input = R"({"id":1,"cmd":"no_such_command","args":{}})" "\n";
  for (auto _ : state) {
    std::istringstream in(input);
    std::ostringstream out;
    framework::Builder builder;
    benchmark::DoNotOptimize(framework::run_stdio_bridge(builder, bench_context(), in, out));
  }
}

// What the window's call channel does with a message's text before dispatch.
void ParseJson(benchmark::State& state) {
  const std::string& line = line_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int i = 0; i < kLinesPerRun; ++i) {
      auto parsed = framework::parse_json(line);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * kLinesPerRun * static_cast<std::int64_t>(line.size()));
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

BENCHMARK(BridgeRequest)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BridgeStartOnly)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ParseJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonParseFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PythonJsonLoadsFloor)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
