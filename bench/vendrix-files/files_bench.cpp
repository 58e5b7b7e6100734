// Upload and download of a 256 MiB file in 8 MiB parts against the loopback fake, beside
// bare libcurl PUTs and GETs of the same parts over the same link (the difference is the
// file reads and writes, the hashing on both sides and the token gate), bare GETs with the
// download's file work (a temporary file written at each part's offset, forced to disk,
// renamed into place, its directory forced), and the digest alone.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdlib.h>

#include "support/fake_service/fake_blobs.hpp"
#include "support/fake_service/fake_service.hpp"
#include "vendrix_client/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vendrix_client;
using test_support::FakeBlobs;
using test_support::FakeService;

// 8 MiB is 8,388,608 bytes and the file 268,435,456, which makes 32 parts. Keep the file a whole
// multiple of the part: the bare loops run kFile / kPart transfers but report kFile bytes.
constexpr std::uint64_t kPart = 8ull << 20;
constexpr std::uint64_t kFile = 256ull << 20;

// The set-up shared by the benchmarks here. Member order matters: blobs is built on fake, and
// source takes its path from dir, so each must follow what it uses. The constructor body runs once
// all of them exist.
struct World {
  World() {
    fake.add_user({"u-1", "a@example.test", "pw", "A", true, {}});
    blobs.set_part_size(kPart);
    if (!client.sign_in(fake.origin(), "a@example.test", "pw")) std::abort();
    std::string bytes(kFile, '\0');
    // The first byte of each 4096-byte block holds the block's number, the rest stay zero. Byte
    // 4096 gets 1 and byte 8192 gets 2; the number wraps after 256 blocks, so the pattern repeats
    // each 1 MiB.
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // use. It must come before the next line, which moves the bytes away.
    std::ofstream(source, std::ios::binary) << bytes;
    blobs.put("bench", 1, {std::move(bytes), kPart});
    part = std::string(kPart, 'x');
    fake.route("PUT", "/v1/bench/sink", [](const test_support::Request&) { return test_support::Response{}; });
    // The handler keeps this, so the World must not move; it lives as a static in world().
    fake.route("GET", "/v1/bench/source", [this](const test_support::Request&) {
      return test_support::Response{200, part, "application/octet-stream", {}};
    });
    fake.clear_log();
  }

  FakeService fake;
  FakeBlobs blobs{fake};
  Client client{Program{"dumvel", "Dumvel", "bench"}, std::make_shared<MemoryStore>()};
  // A folder of its own, removed at exit.
  struct Dir {
    Dir() {
      // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
      // not a pointer to a literal.
      char name[] = "/tmp/files-bench-XXXXXX";
      if (::mkdtemp(name) == nullptr) std::abort();
      path = name;
    }
    ~Dir() { fs::remove_all(path); }
    fs::path path;
  } dir;
  fs::path source = dir.path / "source";
  std::string part;
};

World& world() {
  // Built on the first call, which each benchmark makes before its timed loop, and kept for later
  // runs. Its destructor removes the folder at normal exit.
  static World w;
  return w;
}

const files::Progress kQuiet = [](std::uint64_t, std::uint64_t) {};

void Upload(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto session = w.client.start_upload(w.source, {"bench", "application/octet-stream"});
    // A failed start is passed on as the error of done, so the single check below covers both
    // steps. Both count towards the time.
    auto done = session ? w.client.continue_upload(session->id, w.source, kQuiet) : std::unexpected(session.error());
    // The return is needed because SkipWithError does not leave a range-based loop by itself.
    if (!done) return state.SkipWithError(done.error().message.c_str());
    // Deleting the upload, by the id in its final reply, and emptying the log stay outside the
    // time, so the next round starts from the same state.
    state.PauseTiming();
    (void)w.client.delete_file(done->at("id").get<std::string>());
    w.fake.clear_log();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFile);
}

void Download(benchmark::State& state) {
  World& w = world();
  const fs::path dest = w.dir.path / "dest";
  for (auto _ : state) {
    if (auto got = w.client.download_file("bench", 1, dest, kQuiet); !got)
      return state.SkipWithError(got.error().message.c_str());
    state.PauseTiming();
    // Without this the next round would find the finished file of the last one in place.
    fs::remove(dest);
    w.fake.clear_log();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFile);
}

// Claims all bytes as taken, since a smaller count would make libcurl fail the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The anchor: the same number of parts, one reused connection, no files and no hashing.
void RawCurl(benchmark::State& state, bool put) {
  World& w = world();
  CURL* h = curl_easy_init();
  const std::string url = w.fake.origin() + (put ? "/v1/bench/sink" : "/v1/bench/source");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  // A header name with no value removes that header. For large bodies libcurl may otherwise send
  // Expect: 100-continue and wait for the server before sending the part.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::string token = w.client.access_token().value().token;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (put) {
    // The body option below makes the request a POST; this replaces only the method word. The body
    // is passed by pointer with an explicit size, so libcurl neither copies nor measures it.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, w.part.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(w.part.size()));
  }
  for (auto _ : state) {
    for (std::uint64_t n = 0; n < kFile / kPart; ++n)
      if (curl_easy_perform(h) != CURLE_OK) return state.SkipWithError("curl failed");
    state.PauseTiming();
    w.fake.clear_log();
    state.ResumeTiming();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  state.SetBytesProcessed(state.iterations() * kFile);
}

void RawCurlPut(benchmark::State& state) { RawCurl(state, true); }
void RawCurlGet(benchmark::State& state) { RawCurl(state, false); }

// The state of one output file across many write callbacks. The offset is not reset between GETs,
// so part n starts at n times 8 MiB: part 3, counted from 0, at byte 25,165,824.
struct FileAt {
  int fd = -1;
  off_t offset = 0;
  bool failed = false;
};

std::size_t write_at(char* data, std::size_t size, std::size_t count, void* user) {
  auto& file = *static_cast<FileAt*>(user);
  const std::size_t n = size * count;
  // pwrite may take less than asked. If 10,000 of 16,384 bytes are written, the next round writes
  // the remaining 6,384 from the advanced offset.
  for (std::size_t done = 0; done < n;) {
    const ssize_t put = ::pwrite(file.fd, data + done, n - done, file.offset);
    if (put <= 0) {
      file.failed = true;
      // A count below n makes libcurl end the transfer with an error.
      return 0;
    }
    done += static_cast<std::size_t>(put);
    file.offset += put;
  }
  return n;
}

// The floor of Download: the same GETs, each part written where it belongs in a temporary
// file, then fsync, rename and the directory's fsync, as the download does; no hashing.
void RawCurlGetToFile(benchmark::State& state) {
  World& w = world();
  // Both names are in one folder, hence on one file system, which rename needs.
  const fs::path temp = w.dir.path / "raw.part";
  const fs::path dest = w.dir.path / "raw-dest";
  CURL* h = curl_easy_init();
  const std::string url = w.fake.origin() + "/v1/bench/source";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_at);
  FileAt file;
  // The address is set once; each iteration assigns a new descriptor and a zero offset to the same
  // object.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &file);
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::string token = w.client.access_token().value().token;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  for (auto _ : state) {
    file = {::open(temp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), 0, false};
    if (file.fd < 0) return state.SkipWithError("open failed");
    for (std::uint64_t n = 0; n < kFile / kPart; ++n)
      if (curl_easy_perform(h) != CURLE_OK || file.failed) return state.SkipWithError("curl failed");
    const int dir = ::open(w.dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The && chain fixes the order: contents reach the disk before the file gets its final name,
    // and the directory is forced last so that the rename is on disk too.
    const bool ok = ::fsync(file.fd) == 0 && ::close(file.fd) == 0 &&
                    std::rename(temp.c_str(), dest.c_str()) == 0 && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!ok) return state.SkipWithError("file work failed");
    state.PauseTiming();
    fs::remove(dest);
    w.fake.clear_log();
    state.ResumeTiming();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  state.SetBytesProcessed(state.iterations() * kFile);
}

void Digest(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(files::digest_file(w.source));
  state.SetBytesProcessed(state.iterations() * kFile);
}

// Wall time is used because the fake's share of the work is not done by the benchmark's own
// thread, whose CPU time would leave it out.
BENCHMARK(Upload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawCurlPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Download)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawCurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawCurlGetToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Digest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
