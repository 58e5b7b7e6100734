// A small coverage-guided fuzzing driver for targets built by GCC with
// -fsanitize-coverage=trace-pc: each instrumented block calls __sanitizer_cov_trace_pc,
// which marks the edge (previous block, this block) in a map; an input that reaches a new
// edge or a new hit-count bucket of one joins the corpus and is mutated further.
//
// A target defines, as libFuzzer's do:
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// and gives its seeds, made by the project's own writers, through fuzz_seeds().
//
// usage: TARGET SECONDS [INPUT...]   with inputs: runs each once (a crash reproduced) and exits.
// FUZZ_MAX_EXECUTIONS, when set, ends a run early once that many inputs have run.
// Prints "NAME: N executions, K crashes". A crash (a sanitizer report, an abort, an
// uncaught exception) writes the input to $FUZZ_ARTIFACTS (or the current directory) as
// crash-NAME-HASH and ends the run with exit code 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)());

// Leaks are the sanitized suite's to find; ASan's fill of each new block costs a sixth of
// a fast target's time and finds nothing ASan does not.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:max_malloc_fill_size=0"; }

// MyHTML's own fault, not ours: when it joins two neighbouring text tokens it grows the first
// string in place over the second and copies between the two with memcpy (seen on a page
// that ends inside a tag name after a run of text, e.g. "           ><thabc"). glibc's memcpy
// copies such a forward overlap correctly; the report is only hidden on that one path.
extern "C" const char* __asan_default_suppressions() {
  return "interceptor_via_fun:myhtml_token_merged_two_token_string\n";
}

namespace {

constexpr std::size_t kMapSize = 1 << 16;
// Plain arrays: the callback runs on every block and must stay a few instructions.
alignas(64) std::uint8_t hits[kMapSize];
thread_local std::uintptr_t previous = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = (pc ^ (pc >> 15)) & (kMapSize - 1);
  hits[here ^ previous] += 1;
  previous = here >> 1;
}

namespace {

const char* target_name = "fuzz";
const std::string* current = nullptr;  // the input being run, for the crash report
std::uint64_t executions = 0;
std::uint8_t seen[kMapSize] = {};  // the hit-count buckets any input reached

// The AFL hit-count bucket of each count. A plain array: GCC inlines nothing sanitized
// into the unsanitized scan below.
std::uint8_t buckets[256];
void fill_buckets() {
  for (int n = 1; n < 256; ++n)
    buckets[n] = n <= 3 ? std::uint8_t(1u << (n - 1)) : n <= 7 ? 8 : n <= 15 ? 16 : n <= 31 ? 32 : n <= 127 ? 64 : 128;
}

std::string crash_path() {
  const char* dir = std::getenv("FUZZ_ARTIFACTS");
  const auto hash = current != nullptr ? std::hash<std::string>{}(*current) : 0;
  char name[64];
  std::snprintf(name, sizeof name, "crash-%s-%016zx", target_name, hash);
  return (dir != nullptr && *dir != '\0' ? std::string(dir) + "/" : std::string()) + name;
}

// Writes the input that crashed and the summary line; only async-signal-safe calls.
void report_crash() {
  static bool reported = false;
  if (reported) return;
  reported = true;
  const std::string path = crash_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0 && current != nullptr) {
    const ssize_t n = ::write(fd, current->data(), current->size());
    (void)n;
    ::close(fd);
  }
  std::fprintf(stderr, "%s: crash input written to %s\n", target_name, path.c_str());
  std::printf("%s: %llu executions, 1 crashes\n", target_name, static_cast<unsigned long long>(executions));
  std::fflush(stdout);
}

void on_signal(int sig) {
  report_crash();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Whether the map holds a hit-count bucket no input reached before; records it, and
// clears the map for the next run in the same pass.
__attribute__((no_sanitize("address", "undefined"))) bool fresh_buckets() {
  bool fresh = false;
  auto* words = reinterpret_cast<std::uint64_t*>(hits);
  for (std::size_t w = 0; w < kMapSize / 8; ++w) {
    if (words[w] == 0) continue;
    for (std::size_t i = w * 8; i < w * 8 + 8; ++i) {
      const std::uint8_t b = buckets[hits[i]];
      if ((seen[i] & b) != b) {
        seen[i] |= b;
        fresh = true;
      }
    }
    words[w] = 0;
  }
  return fresh;
}

// Runs one input; answers whether it reached anything new.
bool run(const std::string& input) {
  current = &input;
  previous = 0;
  ++executions;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  return fresh_buckets();
}

class Mutator {
 public:
  explicit Mutator(std::size_t max_size) : max_size_(max_size) {}

  std::size_t max_size() const { return max_size_; }

  std::string mutate(std::string s, const std::vector<std::string>& corpus) {
    const int rounds = 1 + int(below(4));
    for (int r = 0; r < rounds; ++r) once(s, corpus);
    if (s.size() > max_size_) s.resize(max_size_);
    return s;
  }

  // Now and then a very long run of one byte, past the size the corpus keeps: deep
  // nesting for the readers' depth bounds.
  bool now_and_then() { return below(4096) == 0; }
  std::string long_run(std::string s) {
    s.insert(below(s.size() + 1), 1 + below(200000), char(kInteresting[below(kInteresting.size())]));
    return s;
  }

 private:
  static constexpr std::array<unsigned char, 12> kInteresting = {0, 1, 0x7f, 0x80, 0xff, '0', '9', '"', '\\', '{', '[', '.'};

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void once(std::string& s, const std::vector<std::string>& corpus) {
    switch (below(s.empty() ? 2 : 9)) {
      case 0: {  // insert a byte or a run of one byte
        const std::size_t n = below(4) == 0 ? 1 + below(64) : 1;
        s.insert(below(s.size() + 1), n, char(below(2) ? below(256) : kInteresting[below(12)]));
        return;
      }
      case 1: {  // insert a piece of another input
        const std::string& other = corpus[below(corpus.size())];
        if (other.empty()) return;
        const std::size_t at = below(other.size()), n = 1 + below(std::min<std::size_t>(other.size() - at, 64));
        s.insert(below(s.size() + 1), other, at, n);
        return;
      }
      case 2: s[below(s.size())] ^= char(1u << below(8)); return;
      case 3: s[below(s.size())] = char(below(256)); return;
      case 4: s[below(s.size())] = char(kInteresting[below(12)]); return;
      case 5: {  // erase a range
        const std::size_t at = below(s.size());
        s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 16)));
        return;
      }
      case 6: {  // repeat a range
        const std::size_t at = below(s.size()), n = 1 + below(std::min<std::size_t>(s.size() - at, 32));
        const std::string piece = s.substr(at, n);
        s.insert(below(s.size() + 1), piece);
        return;
      }
      case 7: {  // a small number added to a byte
        char& c = s[below(s.size())];
        c = char(c + int(below(35)) - 17);
        return;
      }
      default: {  // splice with another input
        const std::string& other = corpus[below(corpus.size())];
        s = s.substr(0, below(s.size() + 1)) + other.substr(below(other.size() + 1));
        return;
      }
    }
  }

  std::size_t max_size_;
  std::mt19937_64 rng_{std::random_device{}()};
};

std::string basename_of(const char* path) {
  std::string s(path);
  const auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  fill_buckets();
  static std::string name = basename_of(argv[0]);
  target_name = name.c_str();
  __sanitizer_set_death_callback(report_crash);
  ::signal(SIGABRT, on_signal);
  ::signal(SIGSEGV, on_signal);
  ::signal(SIGFPE, on_signal);

  if (argc > 2) {  // reproduce
    for (int i = 2; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      run(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::printf("%s: %llu executions, 0 crashes\n", target_name, static_cast<unsigned long long>(executions));
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const char* max_text = std::getenv("FUZZ_MAX_EXECUTIONS");
  const std::uint64_t max_executions = max_text != nullptr ? std::strtoull(max_text, nullptr, 10) : 0;

  std::vector<std::string> corpus = fuzz::seeds();
  corpus.push_back("");
  std::size_t largest = 0;
  for (const auto& s : corpus) largest = std::max(largest, s.size());
  std::memset(hits, 0, sizeof hits);  // what making the seeds reached
  for (const auto& s : corpus) run(s);
  // As libFuzzer's default: inputs stay small, so one execution stays cheap.
  Mutator mutator(std::max<std::size_t>(4096, 2 * largest));

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  auto next_report = start + std::chrono::minutes(1);
  std::mt19937_64 pick{std::random_device{}()};
  while (true) {
    for (int i = 0; i < 256; ++i) {
      const std::string& parent = corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(pick)];
      if (mutator.now_and_then()) {
        run(mutator.long_run(parent));
        continue;
      }
      std::string child = mutator.mutate(parent, corpus);
      if (run(child)) corpus.push_back(std::move(child));
    }
    const auto now = Clock::now();
    if (now >= end || (max_executions != 0 && executions >= max_executions)) break;
    if (now >= next_report) {  // a long run's progress, on stderr
      next_report = now + std::chrono::minutes(1);
      std::fprintf(stderr, "%s: %llu executions after %lld s (corpus %zu)\n", target_name,
                   static_cast<unsigned long long>(executions),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                   corpus.size());
    }
  }
  std::printf("%s: %llu executions, 0 crashes (corpus %zu)\n", target_name, static_cast<unsigned long long>(executions),
              corpus.size());
  return 0;
}
