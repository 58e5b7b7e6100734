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
#include <nlohmann/json.hpp>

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

// A member of a JSON object; null when there is none or the value is no object.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNone;
  if (!object.is_object()) return kNone;
  const auto it = object.find(key);
  return it == object.end() ? kNone : *it;
}

// Milliseconds rounded half away from zero, within 0 .. 2^32 - 1.
std::uint32_t clamped_ms(double ms) {
  return static_cast<std::uint32_t>(std::clamp(std::round(ms), 0.0, 4294967295.0));
}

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
  const double ms = (piece[0] * 3600 + piece[1] * 60 + piece[2]) * 1000;
  if (std::isnan(ms)) return std::nullopt;  // huge pieces of both signs
  return clamped_ms(ms);
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_probe(std::string_view report) {
  // No exceptions: a report that is no JSON tells of no stream.
  const auto doc = nlohmann::json::parse(report, nullptr, false);
  const auto& streams = member(doc, "streams");
  const bool audio = streams.is_array() && std::ranges::any_of(streams, [](const nlohmann::json& stream) {
                       return member(stream, "codec_type") == "audio";
                     });
  if (!audio) return std::unexpected(kNoAudio);
  const auto& duration = member(member(doc, "format"), "duration");
  if (!duration.is_string()) return std::unexpected(kNoDuration);
  const auto seconds = number(duration.get_ref<const std::string&>());
  // from_chars takes "nan" and "inf" as numbers; neither is a duration.
  if (!seconds || !std::isfinite(*seconds)) return std::unexpected(kNoDuration);
  return clamped_ms(*seconds * 1000);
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

enum class Stream { Out, Err };

// What `program` reports on `stream` for `args`, the input and `after`, read until `deadline`.
std::expected<std::string, std::string> report_of(const fs::path& program, const fs::path& file,
                                                  std::vector<std::string> args, const std::vector<std::string>& after,
                                                  Stream stream, Clock::time_point deadline) {
  const auto input = open_input(file);
  if (!input) return std::unexpected(kNoAudio);
  const auto in = input_args(*input);
  args.insert(args.end(), in.begin(), in.end());
  args.insert(args.end(), after.begin(), after.end());
  const bool out = stream == Stream::Out;
  auto child = platform::ChildProcess::spawn(program, args, out ? platform::Output::Pipe : platform::Output::Discard,
                                             out ? platform::Output::Discard : platform::Output::Pipe, {*input});
  if (!child) return std::unexpected(start_failed(child.error()));
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                             std::chrono::milliseconds(0));
  const auto report = out ? child->read_stdout_until_exit(left) : child->read_stderr_until_exit(left);
  if (!report) return std::unexpected(kNoDuration);
  return util::unicode::encode(util::unicode::decode(*report));
}

// The prober of ffmpeg's package, beside the ffmpeg in use ("ffmpeg" -> "ffprobe").
fs::path ffprobe_beside(const fs::path& ffmpeg) {
  std::string name = ffmpeg.filename().string();
  const auto at = name.rfind("ffmpeg");
  if (at == std::string::npos) return ffmpeg.parent_path() / "ffprobe";
  return ffmpeg.parent_path() / name.replace(at, std::strlen("ffmpeg"), "ffprobe");
}

}  // namespace

std::expected<std::uint32_t, std::string> probe(const fs::path& ffmpeg, const fs::path& file) {
  const auto deadline = Clock::now() + kProbeLimit;
  // ffprobe's JSON, never ffmpeg's text report: that prints a tag's key raw, line breaks
  // and all, so a tag could forge its "Duration:" and "Stream ... Audio:" lines.
  const auto report = report_of(ffprobe_beside(ffmpeg), file,
                                {"-hide_banner", "-loglevel", "error", "-of", "json", "-show_entries",
                                 "format=duration:stream=codec_type"},
                                {}, Stream::Out, deadline);
  if (!report) return std::unexpected(report.error());
  auto duration = parse_probe(*report);
  if (duration || duration.error() != kNoDuration) return duration;
  // A container that states no length (a browser's live WebM recording): read its sound
  // through to the end. Copying the packets to nowhere gives the length decoding would,
  // in a fraction of the time. At this log level no tag is printed.
  const auto read_through = report_of(ffmpeg, file, command({{"-loglevel", "error", "-stats"}}),
                                      {"-map", "0:a:0", "-c", "copy", "-f", "null", "-"}, Stream::Err, deadline);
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
