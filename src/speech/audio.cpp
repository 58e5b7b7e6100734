#include "speech/audio.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "framework/paths.hpp"
#include "util/unicode.hpp"

namespace dumvel::speech::audio {

namespace fs = std::filesystem;

namespace {

std::string start_failed(const std::error_code& ec) { return "не удалось запустить ffmpeg: " + ec.message(); }

enum class Input { Missing, Refused };

bool is_gone(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The recording opened for ffmpeg, which reads it through the descriptor: only an absolute
// path naming a regular file is opened (never a device or a FIFO), and the file checked
// is the file ffmpeg reads.
std::expected<platform::ChildFile, Input> open_input(const fs::path& file) {
  if (!file.is_absolute()) return std::unexpected(Input::Refused);
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return std::unexpected(Input::Missing);
  if (ec || status.type() != fs::file_type::regular) return std::unexpected(Input::Refused);
  // Non-blocking all the same, should a FIFO take the file's place meanwhile.
  auto opened = platform::ChildFile::open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return std::unexpected(is_gone(opened.error()) ? Input::Missing : Input::Refused);
  struct stat st {};
  if (::fstat(opened->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(Input::Refused);
  return std::move(*opened);
}

// ffmpeg's file protocol on a file handed to it, with every other protocol refused.
std::string file_url(const platform::ChildFile& file) { return "file:" + file.path_in_child(); }

std::vector<std::string> input_args(const platform::ChildFile& input) {
  return {"-protocol_whitelist", "file", "-i", file_url(input)};
}

std::vector<std::string> command(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> args{"-nostdin", "-hide_banner"};
  for (const auto& part : parts) args.insert(args.end(), part.begin(), part.end());
  return args;
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A decimal number as ffmpeg prints it ("00", "05.27"); no locale is consulted.
std::optional<double> number(std::string_view s) {
  s = util::unicode::trim(s);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Each line of the report, trimmed at the left.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// A stream line, "Stream #0:1(und): Audio: aac ..."; the file name and metadata lines of
// the report never start that way.
bool has_audio_stream(std::string_view report) {
  bool found = false;
  for_each_line(report, [&](std::string_view line) {
    found = line.starts_with("Stream #") && line.find(": Audio:") != std::string_view::npos;
    return found;
  });
  return found;
}

}  // namespace

fs::path ffmpeg_path(const std::optional<fs::path>& resource_dir) {
  if (resource_dir) {
    const fs::path own = *resource_dir / "ffmpeg";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(own, ec)) && own.is_absolute()) return own;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      const fs::path dir(std::string(rest.substr(0, colon)));
      // A relative entry would make the program depend on the working directory.
      if (dir.is_absolute() && is_executable_file(dir / "ffmpeg")) return dir / "ffmpeg";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "ffmpeg";
}

std::string start_seconds(std::uint32_t ms) {
  std::array<char, 32> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<double>(ms) / 1000.0,
                               std::chars_format::fixed, 3);
  return std::string(buf.data(), r.ptr);
}

namespace {

// "hours:minutes:seconds" as ffmpeg prints a time; a fourth piece and beyond are ignored.
std::optional<std::uint32_t> clock_ms(std::string_view text) {
  std::array<double, 3> piece{};
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos && i < 2) return std::nullopt;
    const auto v = number(text.substr(0, colon));
    // from_chars takes "nan" and "inf" as numbers; neither is a duration.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    piece[i] = *v;
    text = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  }
  const double ms = std::round((piece[0] * 3600 + piece[1] * 60 + piece[2]) * 1000);
  if (std::isnan(ms)) return std::nullopt;  // huge pieces of both signs
  return static_cast<std::uint32_t>(std::clamp(ms, 0.0, 4294967295.0));
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_probe(std::string_view report) {
  if (!has_audio_stream(report)) return std::unexpected(kNoAudio);
  std::optional<std::string_view> value;
  for_each_line(report, [&](std::string_view line) {
    if (!line.starts_with("Duration: ")) return false;
    value = line.substr(std::strlen("Duration: "));
    return true;
  });
  if (!value) return std::unexpected(kNoDuration);
  const auto ms = clock_ms(util::unicode::trim(value->substr(0, value->find(','))));
  if (!ms) return std::unexpected(kNoDuration);
  return *ms;
}

std::expected<std::uint32_t, std::string> parse_progress(std::string_view report) {
  const auto at = report.rfind("time=");
  if (at == std::string_view::npos) return std::unexpected(kNoDuration);
  auto value = report.substr(at + std::strlen("time="));
  value = value.substr(0, value.find_first_of(" \r\n"));
  const auto ms = clock_ms(value);
  if (!ms) return std::unexpected(kNoDuration);
  return *ms;
}

std::expected<Decoder, std::string> Decoder::open(const fs::path& ffmpeg, const fs::path& file, std::uint32_t start_ms) {
  const auto input = open_input(file);
  if (!input) return std::unexpected(input.error() == Input::Missing ? kFileGone : kNoAudio);
  const auto args = command({{"-loglevel", "error", "-ss", start_seconds(start_ms)},
                             input_args(*input),
                             {"-vn", "-sn", "-dn", "-ac", "1", "-ar", "16000", "-f", "f32le", "-"}});
  auto child =
      platform::ChildProcess::spawn(ffmpeg, args, platform::Output::Pipe, platform::Output::Discard, {*input});
  if (!child) return std::unexpected(start_failed(child.error()));
  return Decoder(std::move(*child));
}

std::expected<std::size_t, std::string> Decoder::read_into(std::span<float> into) {
  // ffmpeg writes little-endian floats: read them in place, never past what was asked for,
  // so no byte is left over between reads.
  auto* bytes = reinterpret_cast<unsigned char*>(into.data());
  const std::size_t want = 4 * into.size();
  std::size_t got = 0;
  while (!ended_ && got < want) {
    const ssize_t n = ::read(child_.stdout_fd(), bytes + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("чтение звука: " + std::error_code(errno, std::system_category()).message());
    if (n == 0) ended_ = true;
    got += static_cast<std::size_t>(n);
  }
  // Trailing 1 to 3 bytes at the end of the stream are not a sample.
  const std::size_t count = got / 4;
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : into.first(count)) f = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(f)));
  }
  return count;
}

std::expected<std::unique_ptr<pipeline::Samples>, std::string> Ffmpeg::open(const fs::path& path,
                                                                           std::uint32_t start_ms) const {
  auto decoder = Decoder::open(program_, path, start_ms);
  if (!decoder) return std::unexpected(decoder.error());
  return std::make_unique<Decoder>(std::move(*decoder));
}

namespace {

using Clock = std::chrono::steady_clock;

// ffmpeg's report on standard error for `args` around the input, read until `deadline`.
std::expected<std::string, std::string> report_of(const fs::path& ffmpeg, const fs::path& file,
                                                  const std::vector<std::string>& before,
                                                  const std::vector<std::string>& after, Clock::time_point deadline) {
  const auto input = open_input(file);
  if (!input) return std::unexpected(kNoAudio);
  auto child = platform::ChildProcess::spawn(ffmpeg, command({before, input_args(*input), after}),
                                             platform::Output::Discard, platform::Output::Pipe, {*input});
  if (!child) return std::unexpected(start_failed(child.error()));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto report = child->read_stderr_until_exit(std::max(left, std::chrono::milliseconds(0)));
  if (!report) return std::unexpected(kNoDuration);
  return util::unicode::encode(util::unicode::decode(*report));
}

}  // namespace

std::expected<std::uint32_t, std::string> probe(const fs::path& ffmpeg, const fs::path& file) {
  const auto deadline = Clock::now() + kProbeLimit;
  const auto report = report_of(ffmpeg, file, {}, {}, deadline);
  if (!report) return std::unexpected(report.error());
  auto duration = parse_probe(*report);
  if (duration || duration.error() != kNoDuration) return duration;
  // A container that states no length (a browser's live WebM recording): read its sound
  // through to the end. Copying the packets to nowhere gives the length decoding would,
  // in a fraction of the time.
  const auto read_through = report_of(ffmpeg, file, {"-loglevel", "error", "-stats"},
                                      {"-map", "0:a:0", "-c", "copy", "-f", "null", "-"}, deadline);
  if (!read_through) return std::unexpected(read_through.error());
  return parse_progress(*read_through);
}

bool window_plays(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = util::unicode::to_lower(name.substr(dot + 1));
  static constexpr std::array<std::string_view, 11> kDirect = {"mp3", "wav", "m4a", "aac", "mp4", "ogg",
                                                               "oga", "opus", "flac", "webm", "weba"};
  return std::find(kDirect.begin(), kDirect.end(), ext) != kDirect.end();
}

std::expected<void, std::string> playback_copy(const fs::path& ffmpeg, const fs::path& input, const fs::path& destination) {
  // Playback copies are the user's recordings in another form: nobody else may read them.
  const fs::path dir = destination.parent_path();
  if (auto ec = framework::make_private_dirs(dir)) return std::unexpected(ec.message());
  if (auto ec = framework::tighten_dir(dir)) return std::unexpected(ec.message());
  std::error_code ec;
  fs::path temp = destination;
  temp.replace_extension("part.flac");
  const auto source = open_input(input);
  if (!source) return std::unexpected(kCopyFailed);
  // A temporary file left by an earlier attempt goes first: the new one is made here, for
  // the user alone, and never through a link standing at its name.
  fs::remove(temp, ec);
  const auto output = platform::ChildFile::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!output) return std::unexpected(output.error().message());
  // The output's name tells ffmpeg nothing, so the format is named.
  const auto args = command({{"-loglevel", "error", "-y"},
                             input_args(*source),
                             {"-vn", "-sn", "-dn", "-ac", "1", "-c:a", "flac", "-f", "flac", file_url(*output)}});
  auto child = platform::ChildProcess::spawn(ffmpeg, args, platform::Output::Discard, platform::Output::Discard,
                                             {*source, *output});
  if (!child) {
    fs::remove(temp, ec);
    return std::unexpected(start_failed(child.error()));
  }
  const auto code = child->wait();
  if (!code || *code != 0) {
    fs::remove(temp, ec);
    return std::unexpected(kCopyFailed);
  }
  fs::rename(temp, destination, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace dumvel::speech::audio
