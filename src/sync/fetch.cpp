/*
 * Downloads court pages through libcurl, turns their bytes into UTF-8 and, for case cards, sorts
 * the text into an outcome. fetch_card first requests a search page for its cookies, then the card
 * with the same client, and passes the body through decode_body and classify; an Unavailable
 * result gets one more attempt. fetch_html shares the client and the decoding, but retries failed
 * requests and returns the text unclassified. Each fetch copies the shared limits once at its
 * start. classify looks for UTF-8 markers, so it must be given decoded text.
 */
#include "sync/fetch.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "sync/gas_pravosudie.hpp"
#include "sync/html.hpp"
#include "util/curl.hpp"
#include "util/quit.hpp"
#include "util/guarded.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::fetch {

namespace uc = util::unicode;

namespace {

// ---- limits ---------------------------------------------------------------------------

util::Guarded<Limits>& limits_in_force() {
  // A function-local static is built on first use and its construction is thread-safe, so the
  // limits can be read or set from any thread without a separate setup step.
  static util::Guarded<Limits> l;
  return l;
}

// ---- encodings ------------------------------------------------------------------------

struct Encoding {
  // decode_with and by_name compare this name exactly, case included, so a change of spelling here
  // must be made there as well.
  std::string_view name;    // WHATWG name
  std::string_view iconv;   // glibc iconv name; "" where the decoder is our own
  std::string_view labels;  // WHATWG labels, blank-separated
};

// The WHATWG Encoding Standard's labels.
constexpr Encoding kEncodings[] = {
    {"UTF-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "CP874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "CP1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "CP1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
     "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "CP1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "CP1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", "CP1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "CP1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "CP1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "CP1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", "GBK",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "GB18030", "gb18030"},
    {"Big5", "BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", "CP949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
     "windows-949"},
    {"replacement", "", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "", "unicodefffe utf-16be"},
    {"UTF-16LE", "", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "", "x-user-defined"},
};

// Trims ASCII blanks, lowercases the label and compares it with whole words of each row, so " UTF8
// " finds the UTF-8 row while "utf" finds nothing. An unknown or blank label gives nullptr. The
// result points into the static table and stays valid.
const Encoding* find_encoding(std::string_view label) {
  constexpr std::string_view kAsciiSpace = "\t\n\f\r ";
  const auto b = label.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return nullptr;
  label = label.substr(b, label.find_last_not_of(kAsciiSpace) - b + 1);
  const std::string key = uc::ascii_lower(label);
  for (const Encoding& e : kEncodings) {
    std::string_view rest = e.labels;
    while (!rest.empty()) {
      const auto end = rest.find(' ');
      // For the last label in a row `end` is npos, and substr(0, npos) takes all that remains; the
      // next line then leaves the row.
      if (rest.substr(0, end) == key) return &e;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return nullptr;
}

// Bytes 0x80..0xFF of windows-1251 (the WHATWG index).
constexpr std::array<char16_t, 128> kCp1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Bytes below 0x80 are copied, the others index the table: 0xC0 gives entry 64, U+0410. The table
// has an entry for all 128 high bytes, so this decoder cannot fail and can serve as the fallback
// for the others.
std::string decode_cp1251(std::string_view bytes) {
  std::string out;
  // Cyrillic letters take two bytes in UTF-8, hence the doubling. A few entries such as U+20AC
  // take three, and the string then grows by itself if it has to.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else
      uc::append(out, kCp1251[b - 0x80]);
  }
  return out;
}

// Valid input is copied unchanged. Otherwise the text is rebuilt one code point at a time;
// uc::next takes `pos` by reference and moves it on, which is what ends the loop.
std::string decode_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) uc::append(out, uc::next(bytes, pos));
  return out;
}

// Reads two bytes per unit and joins surrogate pairs. D83D DE00 becomes 0x10000 + (0x3D << 10) +
// 0x200 = U+1F600. A surrogate without its partner becomes one replacement character, and the unit
// after it is read on its own.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char16_t {
    // The low byte comes first in little-endian input and second in big-endian input; the caller
    // must make sure that i + 1 is within the bytes.
    const auto lo = static_cast<unsigned char>(bytes[little_endian ? i : i + 1]);
    const auto hi = static_cast<unsigned char>(bytes[little_endian ? i + 1 : i]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    // The second unit occupies bytes i + 2 and i + 3, so both must exist before unit(i + 2) is
    // read. A high surrogate at the very end falls through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char16_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        uc::append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
        // Skips the low surrogate; together with the loop's own step the pair consumes four bytes.
        i += 2;
        continue;
      }
    }
    uc::append(out, (u >= 0xD800 && u <= 0xDFFF) ? uc::kReplacement : char32_t(u));
  }
  // With an odd length the loop stops one byte short, and that leftover byte is shown as a
  // replacement character instead of vanishing.
  if (i < bytes.size()) uc::append(out, uc::kReplacement);
  return out;
}

// glibc's iconv_t is a void pointer, so a unique_ptr to void can own the descriptor and close it
// on every way out of decode_iconv.
struct IconvClose {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// Converts in chunks of up to 4096 output bytes. iconv moves the input pointer and count itself,
// so each round resumes where the last one stopped. Malformed input never aborts the conversion;
// it only leaves replacement characters.
std::string decode_iconv(std::string_view bytes, std::string_view charset) {
  // iconv_open needs a NUL-terminated name, which a string_view does not promise.
  const std::string name(charset);
  iconv_t raw = iconv_open("UTF-8", name.c_str());
  // iconv_open reports failure with the value -1, not null, so this test must come before the
  // descriptor gets its owner. A charset that iconv does not offer is read as windows-1251.
  if (raw == reinterpret_cast<iconv_t>(-1)) return decode_cp1251(bytes);
  std::unique_ptr<void, IconvClose> cd(raw);

  std::string out;
  out.reserve(bytes.size() * 2);
  std::array<char, 4096> buffer;
  // iconv's interface takes a non-const input pointer although the conversion only reads from it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    const std::size_t r = in_left > 0 ? iconv(raw, &in, &in_left, &o, &o_left)
                                      : iconv(raw, nullptr, nullptr, &o, &o_left);
    // Saved at once, because the append below may allocate and change errno before it is tested.
    const int err = errno;
    // Done before the result is examined: iconv may have written converted text even when it
    // returns an error, and the next round reuses the buffer.
    out.append(buffer.data(), buffer.size() - o_left);
    if (r != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Flush any shift state once, then stop.
        char* f = buffer.data();
        std::size_t f_left = buffer.size();
        iconv(raw, nullptr, nullptr, &f, &f_left);
        out.append(buffer.data(), buffer.size() - f_left);
        break;
      }
      continue;
    }
    // The output buffer was full. Its contents are already in `out`, so the next round goes on
    // with an empty buffer and the remaining input.
    if (err == E2BIG) continue;
    // A malformed or truncated sequence: one replacement, then on past its first byte.
    uc::append(out, uc::kReplacement);
    ++in;
    --in_left;
    // Without this stop the loop would go round again with no input after a flaw in the last byte.
    if (in_left == 0) break;
  }
  return out;
}

// Picks the decoder by canonical name. Each table row without an iconv name must be caught by a
// branch here, since whatever is left goes to decode_iconv with the row's iconv name.
std::string decode_with(const Encoding& e, std::string_view bytes) {
  const std::string_view name = e.name;
  if (name == "UTF-8") return decode_utf8(bytes);
  if (name == "windows-1251") return decode_cp1251(bytes);
  if (name == "UTF-16LE") return decode_utf16(bytes, true);
  if (name == "UTF-16BE") return decode_utf16(bytes, false);
  // This encoding refuses the content: a page of any length becomes a single replacement
  // character, and only an empty page stays empty.
  if (name == "replacement") return bytes.empty() ? std::string() : uc::encode(uc::kReplacement);
  if (name == "x-user-defined") {
    std::string out;
    // High bytes move to a private-use range: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    for (unsigned char b : bytes) uc::append(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
    return out;
  }
  return decode_iconv(bytes, e.iconv);
}

// Looks up canonical names, not labels, so "utf8" would not match here. An unmatched name yields
// the first row, which therefore has to remain UTF-8.
const Encoding& by_name(std::string_view name) {
  for (const Encoding& e : kEncodings)
    if (e.name == name) return e;
  return kEncodings[0];
}

// ---- the HTTP client ------------------------------------------------------------------

struct Response {
  long status = 0;
  // Left empty when the header is absent or holds anything but visible ASCII, spaces and tabs;
  // decode_body then looks in the markup.
  std::optional<std::string> content_type;
  // The bytes as received, not yet decoded.
  std::string body;
};

// What write_body needs during one transfer. It lives on perform's stack and points at the
// response body there. `over` lets perform tell a page over the limit from other write errors.
struct Sink {
  std::string* body;
  std::size_t max;
  bool over = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never exceeds the limit and a chunk that would cross it
  // is dropped whole. With a limit of 10 and 8 bytes held, 2 more fit and 3 end the transfer.
  if (sink->body->size() + n > sink->max) {
    sink->over = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

std::string too_large_text(std::size_t max) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Only whole multiples are given in MiB: 3145728 reads as "3 MiB", while 1500000 is given in
  // bytes.
  if (max % kMiB == 0) return fmt::format("the page is larger than {} MiB", max / kMiB);
  return fmt::format("the page is larger than {} bytes", max);
}

// Only visible ASCII and tabs make a header value we read.
bool is_plain_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

// One client: one handle with its own cookie store, for one fetch call.
class Client {
 public:
  static std::expected<Client, std::string> create(const Limits& limits) {
    static std::once_flag once;
    // libcurl's global setup should run once for the process, and fetches may start on several
    // threads at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Client c;
    // The client keeps its own copy, so a later set_limits does not alter a fetch that is under
    // way.
    c.limits_ = limits;
    c.curl_.reset(curl_easy_init());
    if (!c.curl_) return std::unexpected(std::string("curl_easy_init failed"));
    c.error_ = std::make_unique<std::array<char, CURL_ERROR_SIZE>>();
    CURL* h = c.curl_.get();
    CURLcode rc = CURLE_OK;
    // Once one option fails the rest are skipped, so `rc` keeps the first error and a single check
    // after the list covers them all.
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, c.error_->data());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    set(CURLOPT_COOKIEFILE, "");  // in-memory cookie store for this handle
    // Redirects are followed by hand (see get), each target checked before it is contacted.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_WRITEFUNCTION, &write_body);
    // Without this check a request could run with an option missing, for example the limit to http
    // and https.
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    util::curl::end_at_quit(h);
    return c;
  }

  // A GET of exactly the parsed address with the given extra header lines. Redirects are
  // followed only where redirect_refusal allows, all of them within one request's time.
  std::expected<Response, std::string> get(const site::Link& url, const std::vector<std::string>& headers) {
    // Owns the header lines until get returns. The same list is sent with every hop of a redirect
    // chain.
    util::curl::Slist list;
    for (const auto& line : headers) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      // On failure curl_slist_append leaves the old list untouched; `list` still owns it and frees
      // it here.
      if (next == nullptr) return std::unexpected(std::string("out of memory"));
      (void)list.release();
      // Appending to a non-empty list returns the same head. Ownership is released first because
      // reset would otherwise free the very list it is about to hold.
      list.reset(next);
    }
    // One deadline for the whole chain; each hop gets only the time that the earlier ones left.
    const auto deadline = std::chrono::steady_clock::now() + limits_.request_timeout;
    // Owns the current redirect target, with `at` pointing either at the caller's link or into it.
    std::optional<site::Link> hop;
    const site::Link* at = &url;
    for (long redirects = 0;; ++redirects) {
      auto answer = perform(*at, list.get(), deadline);
      if (!answer) return std::unexpected(std::move(answer.error()));
      // Any answer without a redirect target is returned, error statuses included; judging the
      // status is left to the callers.
      if (!answer->redirect) return std::move(answer->response);
      // With a maximum of 2, two redirects are followed and a third one fails, so at most three
      // requests are sent.
      if (redirects == limits_.max_redirects)
        return std::unexpected(fmt::format("Maximum ({}) redirects followed", limits_.max_redirects));
      auto to = site::Link::parse(*answer->redirect);
      if (!to) return std::unexpected(std::string(kRedirectRefused));
      // `*at` is still the address that sent the redirect. The check has to come before `hop` is
      // overwritten, because from the second redirect on `at` points into `hop`.
      if (auto refusal = redirect_refusal(url, *at, *to)) return std::unexpected(std::move(*refusal));
      hop = std::move(*to);
      at = &*hop;
    }
  }

 private:
  struct Answer {
    Response response;
    std::optional<std::string> redirect;  // the absolute target of a 3xx with a Location
  };

  // Sends one request on the shared handle without following a redirect. It fails on transport
  // errors, an expired deadline or an oversized body; an HTTP error status counts as an answer.
  std::expected<Answer, std::string> perform(const site::Link& url, curl_slist* headers,
                                             std::chrono::steady_clock::time_point deadline) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0. libcurl takes a timeout of 0 as no
    // limit, so such a value must not reach CURLOPT_TIMEOUT_MS.
    if (left.count() <= 0)
      return std::unexpected(fmt::format("Operation timed out after {} milliseconds", limits_.request_timeout.count()));
    CURL* h = curl_.get();
    Answer a;
    Sink sink{&a.response.body, limits_.max_body};
    (*error_)[0] = '\0';
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // The handle uses the parsed address directly rather than a text that would be parsed again;
    // `url` must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_CURLU, url.handle());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(h);
    // The handle lives on after this call, while the sink ends with it and the header list ends
    // with get. Clearing both keeps the handle from holding dangling pointers.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    // Tested before `rc`, because a refused chunk also shows up there, merely as a general write
    // error.
    if (sink.over) return std::unexpected(too_large_text(limits_.max_body));
    if (rc != CURLE_OK) {
      // The buffer holds the more detailed message when libcurl wrote one. It was cleared before
      // the transfer, so no text from an earlier request can appear.
      std::string text = (*error_)[0] != '\0' ? std::string(error_->data()) : curl_easy_strerror(rc);
      return std::unexpected(std::move(text));
    }
    Response& r = a.response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // With following turned off, libcurl reports here the address it would have gone to, already
    // made absolute. The memory belongs to the handle, so the text is copied before the next
    // request.
    char* target = nullptr;
    if (r.status >= 300 && r.status <= 399 && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
        target != nullptr)
      a.redirect = std::string(target);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr &&
        is_plain_header_value(type))
      r.content_type = std::string(type);
    return a;
  }

  // Private, so a client can only come from create, with its handle and options in place.
  Client() = default;
  Limits limits_;
  util::curl::Easy curl_;
  // Heap-held so the address libcurl writes to survives moves of the client.
  std::unique_ptr<std::array<char, CURL_ERROR_SIZE>> error_;
};

constexpr std::string_view kCardAcceptLanguage = "Accept-Language: ru-RU,ru;q=0.9,en;q=0.8";
constexpr std::string_view kCardAccept =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr std::string_view kPageAcceptLanguage = "Accept-Language: ru-RU,ru;q=0.9";

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string http_status_text(long status) { return fmt::format("HTTP {}", status); }

// The srv_num of a query, verbatim; "1" without one.
std::string server_number(std::string_view query) {
  // Walks the pieces between ampersands; the first key that is exactly srv_num wins.
  // "a=1&srv_num=2" gives "2", "srv_num=" gives an empty string, and a piece without an equals
  // sign is passed over.
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == "srv_num")
      return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return "1";
    query.remove_prefix(amp + 1);
  }
}

// The page requested ahead of the card for its cookies. A card query with srv_num=2 leads to
// "name=sud_delo&srv_num=2&name_op=sf". Empty when with_target cannot build the link.
std::optional<site::Link> priming_link(const site::Link& link) {
  return link.with_target("/modules.php", "name=sud_delo&srv_num=" + server_number(link.query()) + "&name_op=sf");
}

// Zero or negative lengths return at once. The result of the wait is dropped, so the caller
// carries on with its next step however the wait ended.
void pause(std::chrono::milliseconds d) {
  if (d.count() > 0) (void)util::quit::wait_for(d);
}

std::string malformed_url_text() { return curl_easy_strerror(CURLE_URL_MALFORMAT); }

}  // namespace

Limits limits() { return limits_in_force().get(); }

// Takes effect for fetches that start afterwards; running ones work with the copy they took.
void set_limits(Limits limits) { limits_in_force().set(limits); }

// ---- fetching -------------------------------------------------------------------------

std::string priming_url(const site::Link& link) {
  auto prime = priming_link(link);
  return prime ? prime->text() : std::string();
}

bool says_unavailable(std::string_view page) { return page.find(kUnavailableNotice) != std::string_view::npos; }

// The second marker is Cyrillic text in UTF-8, so it is found only in a page that has been
// decoded.
bool asks_for_check(std::string_view page) {
  return page.find("kcaptchaForm") != std::string_view::npos ||
         page.find("дополнительную проверку") != std::string_view::npos;
}

// The order of the tests decides, since one page can carry several markers. A card wins even
// beside the notice of an outage as long as it can be read. An unreadable card with that notice
// ends as Blocked or Unavailable, never as NotFound.
FetchOutcome classify(std::string text) {
  const auto has = [&](std::string_view marker) { return text.find(marker) != std::string::npos; };
  // The tabbed card has no "tablcont" and links the search form, so it is recognised here,
  // before the markers of the other pages. Only pages that name its containers are parsed.
  // Cassation cards head their docket "СЛУШАНИЯ" and may come without the print call.
  const bool card_page =
      (has("tablcont") && (has("ДВИЖЕНИЕ ДЕЛА") || has("СЛУШАНИЯ") || has("openPrintWinCases"))) ||
      ((has("case_window") || has("tab_content_Case")) && gas_pravosudie::is_tabbed_card(html::Document::parse(text)));
  // A site that is down serves its whole page, card markup and scripts included, with the notice
  // in place of the card.
  if (card_page && !(says_unavailable(text) && card::is_unreadable(gas_pravosudie::parse_card(text))))
    return Html{std::move(text)};
  // Tested ahead of the outage notice and the search-form markers, so a page with the check is
  // reported as Blocked whatever else it contains.
  if (asks_for_check(text)) return Blocked{};
  if (says_unavailable(text)) return Unavailable{};
  if (has("По вашему запросу ничего не найдено") || has("name_op=sf") || has("op=sf")) return NotFound{};
  // A page with no known marker counts as a passing fault, which makes fetch_card try once more.
  return Unavailable{};
}

// nullopt means the redirect may be followed. The scheme is compared with the previous hop, the
// site with the link first asked for, so a chain cannot drift away step by step.
std::optional<std::string> redirect_refusal(const site::Link& link, const site::Link& from, const site::Link& to) {
  // Because the previous hop counts, http to https is allowed, but a further step back to http is
  // refused.
  if (from.scheme() == "https" && to.scheme() != "https") return std::string(kRedirectToPlainHttp);
  const auto kind = link.kind();
  // When the link's host has a known kind, any host of that kind will do; otherwise the host must
  // be the same one.
  const bool same_site = kind ? site::kind_of_host(to.host()) == kind : to.host() == link.host();
  if (!same_site) return std::string(kRedirectToOtherSite) + to.host();
  return std::nullopt;
}

// Both attempts share one client, so cookies set by the first page go out with the card request.
// Only an Unavailable page is retried; a failed request or a status outside 200 to 299 returns an
// Error at once.
FetchOutcome fetch_card(const site::Link& link) {
  const Limits lim = limits();
  auto client = Client::create(lim);
  if (!client) return Error{"HTTP client: " + client.error()};

  const std::optional<site::Link> prime = priming_link(link);
  std::vector<std::string> headers{std::string(kCardAcceptLanguage), std::string(kCardAccept)};
  // The card request names the priming page as the page it came from.
  if (prime) headers.push_back("Referer: " + prime->text());

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) pause(lim.retry_pause);
    if (prime) {
      // Only its cookies matter; whatever it answers is dropped.
      (void)client->get(*prime, {});
      pause(lim.prime_pause);
    }
    auto response = client->get(link, headers);
    // libcurl messages can contain the address; strip_url removes it before the text reaches the
    // caller.
    if (!response) return Error{strip_url(response.error())};
    if (!is_success(response->status)) return Error{http_status_text(response->status)};
    FetchOutcome outcome = classify(decode_body(response->body, response->content_type));
    // On the second attempt the same outcome is returned as it is.
    if (std::holds_alternative<Unavailable>(outcome) && attempt == 0) continue;
    return outcome;
  }
  // The second attempt always returns inside the loop; this line only completes the function.
  return Unavailable{};
}

FetchOutcome fetch_card(std::string_view url) {
  auto link = site::Link::parse(url);
  if (!link) return Error{malformed_url_text()};
  return fetch_card(*link);
}

// Needs no cookies from another page and does not judge the content, so an outage page served with
// status 200 is returned as text. Failed requests and other statuses get a second attempt.
std::expected<std::string, std::string> fetch_html(std::string_view url) {
  const Limits lim = limits();
  auto client = Client::create(lim);
  if (!client) return std::unexpected("HTTP client: " + client.error());
  auto link = site::Link::parse(url);
  if (!link) return std::unexpected(malformed_url_text());

  const std::vector<std::string> headers{std::string(kPageAcceptLanguage)};
  std::string failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) pause(lim.retry_pause);
    auto response = client->get(*link, headers);
    if (!response) {
      failure = strip_url(response.error());
      continue;
    }
    if (!is_success(response->status)) {
      failure = http_status_text(response->status);
      continue;
    }
    return decode_body(response->body, response->content_type);
  }
  // Holds the reason for the second failure, which replaced the first.
  return std::unexpected(failure);
}

// ---- decoding -------------------------------------------------------------------------

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const Encoding* e = find_encoding(label);
  if (e == nullptr) return std::nullopt;
  // The view points at a literal in the static table, so it outlives the label passed in.
  return e->name;
}

namespace {

// Whether bytes that are not valid UTF-8 are still UTF-8 with a flaw (a page cut off
// mid-character): more of their non-ASCII sequences are whole than broken. Cyrillic in
// windows-1251 almost never makes a whole UTF-8 sequence.
bool flawed_utf8(std::string_view bytes) {
  // A page cut after "Су" and half a letter, D0 A1 D1 83 D0, has two whole sequences and one
  // broken, so it stays UTF-8. The windows-1251 bytes D1 F3 E4 contain no whole one. A tie counts
  // as not UTF-8.
  std::size_t whole = 0;
  std::size_t broken = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // The condition selects which counter is incremented, while uc::next moves `pos` past the
    // sequence.
    ++(uc::next(bytes, pos) == uc::kReplacement ? broken : whole);
  }
  return whole > broken;
}

}  // namespace

// A byte order mark outranks the label and is cut off. Next comes the label, and windows-1251
// stands in for a missing or unknown one. A UTF-8 label is dropped only when the bytes are neither
// valid nor mostly whole UTF-8.
std::string decode(std::string_view bytes, std::optional<std::string_view> label) {
  const Encoding* e = label ? find_encoding(*label) : nullptr;
  if (e == nullptr) e = &by_name("windows-1251");
  const auto starts = [&](std::string_view mark) { return bytes.size() >= mark.size() && bytes.starts_with(mark); };
  if (starts("\xEF\xBB\xBF")) return decode_with(by_name("UTF-8"), bytes.substr(3));
  if (starts("\xFF\xFE")) return decode_with(by_name("UTF-16LE"), bytes.substr(2));
  if (starts("\xFE\xFF")) return decode_with(by_name("UTF-16BE"), bytes.substr(2));
  // The court sites serve windows-1251, some of them under a UTF-8 label.
  if (e->name == "UTF-8" && !is_valid_utf8(bytes) && !flawed_utf8(bytes))
    e = &by_name("windows-1251");
  return decode_with(*e, bytes);
}

// Works on a lowercased copy. From `text/html; charset="Windows-1251"; x` the opening quote is
// dropped, the value is cut at the semicolon and the closing quote removed, leaving windows-1251.
// Whether the label is known is for the caller to check.
std::optional<std::string> charset_from_content_type(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string lower = uc::ascii_lower(*value);
  constexpr std::string_view kKey = "charset=";
  const auto at = lower.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(at + kKey.size());
  const auto junk = [](char c) { return uc::is_ascii_space(c) || c == '"' || c == '\'' || c == ';'; };
  while (!rest.empty() && junk(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != ';' && !uc::is_ascii_space(rest[end])) ++end;
  rest = rest.substr(0, end);
  while (!rest.empty() && junk(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  // `rest` looks into the local `lower`, so the result must be a copy.
  return std::string(rest);
}

// Searches the raw bytes, before any decoding, and only the first 4096 of them. The first
// "charset=" counts wherever it stands. If no label character follows it, the result is an empty
// string rather than nullopt, and find_encoding rejects that.
std::optional<std::string> charset_in_markup(std::string_view bytes) {
  const std::string head = uc::ascii_lower(bytes.substr(0, 4096));
  constexpr std::string_view kKey = "charset=";
  const auto at = head.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + kKey.size();
  while (i < head.size() && (head[i] == '"' || head[i] == '\'')) ++i;
  std::string label;
  for (; i < head.size(); ++i) {
    const char c = head[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      label.push_back(c);
    else
      break;
  }
  return label;
}

// The header wins when its label is known, then the markup. With "charset=foo" in the header and
// utf-8 in the markup the page is read as UTF-8. If neither is known, decode falls back to
// windows-1251.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  std::optional<std::string> label = charset_from_content_type(content_type);
  if (!label || !find_encoding(*label)) {
    if (auto declared = charset_in_markup(bytes); declared && find_encoding(*declared)) label = std::move(declared);
  }
  return decode(bytes, label ? std::optional<std::string_view>(*label) : std::nullopt);
}

// Valid UTF-8 is taken before the declared charset, so a page saved as UTF-8 survives even if its
// markup still names windows-1251. There is no header to consult here.
std::string decode_saved_page(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const std::optional<std::string> label = charset_in_markup(bytes);
  return decode(bytes, label ? std::optional<std::string_view>(*label) : std::nullopt);
}

// Drops each whole word that contains "://", together with any punctuation attached to it, and
// joins the rest with single spaces. Text without such a word is returned with its spacing intact.
std::string strip_url(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::string_view word : uc::split_white_space(text)) {
    if (word.find("://") != std::string_view::npos) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// The reverse of decode_cp1251: U+0410 is found at index 64 and becomes 0xC0. A character outside
// the table is written as a decimal HTML reference, so U+2603 is carried by the number 9731
// instead of being lost.
std::string encode_cp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char32_t c : uc::code_points(utf8)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    bool done = false;
    for (std::size_t i = 0; i < kCp1251.size(); ++i) {
      if (kCp1251[i] == c) {
        out.push_back(static_cast<char>(0x80 + i));
        done = true;
        break;
      }
    }
    if (!done) out += fmt::format("&#{};", static_cast<std::uint32_t>(c));
  }
  return out;
}

// Accepts only well-formed sequences, and empty input counts as valid. A character cut off at the
// end makes the whole text invalid, which is the case flawed_utf8 deals with.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Checks the bound before reading, so once it has passed, the later at(i + 1) is within the
  // bytes.
  const auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      const unsigned char b1 = at(i + 1);
      // E0 followed by less than A0 would encode a value that fits in two bytes, and ED followed
      // by more than 9F would encode a surrogate; neither is allowed in UTF-8.
      if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      const unsigned char b1 = at(i + 1);
      // The same for four bytes: F0 below 90 is longer than needed, and F4 above 8F lies beyond
      // U+10FFFF.
      if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F)) return false;
      i += 4;
    } else {
      // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
      // and by F5 and above.
      return false;
    }
  }
  return true;
}

}  // namespace dumvel::sync::fetch
