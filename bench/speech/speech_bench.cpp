// Speech engine I beside its floors: decoding through our reader against ffmpeg writing the
// same samples to /dev/null, the VAD against real time, and model verification against
// OpenSSL's SHA-256 over the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <openssl/evp.h>

#include "platform/child_process.hpp"
#include "speech/audio.hpp"
#include "speech/engine_config.hpp"
#include "speech/models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dumvel::speech;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

fs::path work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "dumvel-speech-bench-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

int run(const fs::path& program, const std::vector<std::string>& args) {
  auto child = platform::ChildProcess::spawn(program, args, platform::Output::Discard, platform::Output::Discard);
  return child ? child->wait().value_or(-1) : -1;
}

// Ten minutes of a 44.1 kHz stereo tone in AAC, made once.
const fs::path& ten_minutes() {
  static const fs::path file = [] {
    const fs::path f = work_dir() / "ten.m4a";
    run(kFfmpeg, {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "sine=frequency=300:sample_rate=44100:duration=600", "-ac", "2", "-c:a", "aac", f.string()});
    return f;
  }();
  return file;
}

void BM_DecoderRead(benchmark::State& state) {
  for (auto _ : state) {
    auto d = audio::Decoder::open(kFfmpeg, ten_minutes(), 0).value();
    std::size_t n = 0;
    for (auto got = d.read(960000); got && !got->empty(); got = d.read(960000)) n += got->size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecoderRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Without -y ffmpeg finds /dev/null "already exists" and stops before decoding anything.
void BM_FfmpegToDevNull(benchmark::State& state) {
  for (auto _ : state)
    if (run(kFfmpeg, {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", ten_minutes().string(), "-vn",
                      "-ac", "1", "-ar", "16000", "-f", "f32le", "/dev/null"}) != 0)
      return state.SkipWithError("ffmpeg failed");
}
BENCHMARK(BM_FfmpegToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// A minute of speech-like audio: Russian speech from espeak-ng with pauses, decoded once.
const std::vector<float>& speech_minute() {
  static const std::vector<float> samples = [] {
    const fs::path voice = work_dir() / "voice.wav";
    run("/usr/bin/espeak-ng", {"-v", "ru", "-w", voice.string(),
                               "Судебное заседание объявляется открытым. Слушается дело по иску о взыскании долга."});
    const fs::path minute = work_dir() / "minute.wav";
    run(kFfmpeg, {"-nostdin", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", voice.string(), "-t", "60",
                  minute.string()});
    auto d = audio::Decoder::open(kFfmpeg, minute, 0).value();
    std::vector<float> out;
    for (auto got = d.read(960000); got && !got->empty(); got = d.read(960000))
      out.insert(out.end(), got->begin(), got->end());
    return out;
  }();
  return samples;
}

// The "audio_seconds" rate is seconds of audio per second of work: above 1 is faster than real time.
void BM_VadOneMinute(benchmark::State& state) {
  engine::PathTexts p;
  p.vad = DUMVEL_SILERO_VAD;
  const auto config = engine::vad_config(p);
  const auto& samples = speech_minute();
  for (auto _ : state) benchmark::DoNotOptimize(engine::detect_speech(config, samples));
  state.counters["audio_seconds"] =
      benchmark::Counter(static_cast<double>(samples.size()) / 16000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VadOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 100 MiB model file, verified afresh each time (its record removed).
const models::ModelFile& big_model() {
  static const models::ModelFile file = [] {
    const fs::path f = work_dir() / "model.bin";
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    std::ofstream out(f, std::ios::binary);
    for (int i = 0; i < 100; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    return models::ModelFile{"model.bin", fs::file_size(f), models::sha256_file(f).value(), "", ""};
  }();
  return file;
}

void BM_Verify100MiB(benchmark::State& state) {
  const std::vector<models::ModelFile> files{big_model()};
  for (auto _ : state) {
    fs::remove(work_dir() / models::kRecordName);
    benchmark::DoNotOptimize(models::verify(files, work_dir()).value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(big_model().size) * state.iterations());
}
BENCHMARK(BM_Verify100MiB)->Unit(benchmark::kMillisecond);

void BM_OpenSslSha256_100MiB(benchmark::State& state) {
  big_model();
  for (auto _ : state) {
    std::FILE* in = std::fopen((work_dir() / "model.bin").c_str(), "rb");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(1 << 20);
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) EVP_DigestUpdate(ctx, buf.data(), n);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::fclose(in);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(big_model().size) * state.iterations());
}
BENCHMARK(BM_OpenSslSha256_100MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// The audio and the model file (over 100 MB) go with the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
  return 0;
}
