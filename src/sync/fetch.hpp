#pragma once
// Court pages over plain HTTP: the card fetch with its priming request and page
// classification, the plain page fetch of the card search, and the decoding of page bytes.
// The fetches block (requests and pauses): call them on the runtime's blocking pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sync/site.hpp"

namespace dumvel::sync::fetch {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

// What a card fetch ends in.
struct Html {
  std::string text;  // the decoded card page
  bool operator==(const Html&) const = default;
};
struct Blocked {
  bool operator==(const Blocked&) const = default;
};
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
struct NotFound {
  bool operator==(const NotFound&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
using FetchOutcome = std::variant<Html, Blocked, Unavailable, NotFound, Error>;

// Time limits and pauses; the defaults are the ones in use. Tests shorten them.
struct Limits {
  std::chrono::milliseconds request_timeout{15000};  // whole request, body included
  std::chrono::milliseconds prime_pause{400};        // after each priming request
  std::chrono::milliseconds retry_pause{1200};       // before a second attempt
  long max_redirects = 10;
  std::size_t max_body = 20u * 1024 * 1024;  // bytes; a larger body fails the request
};
Limits limits();
void set_limits(Limits limits);

// One card of a federal court site: the priming request for the site's search form, the
// card request, the classification; one more attempt when the site looks unavailable.
FetchOutcome fetch_card(const site::Link& link);
// The same for a link text (trimmed, strictly parsed; a text that is no link is an Error).
FetchOutcome fetch_card(std::string_view url);

// Any page, decoded, without classification; the error text on failure.
std::expected<std::string, std::string> fetch_html(std::string_view url);

// Why a fetch does not follow a redirect from `from` to `to`, or none when it may: only to a
// host of the same court-site kind as the first link `link` (a link of no kind: its own host
// only), and once on https, only to https. A refused redirect ends the fetch with this text
// and its target is never contacted.
std::optional<std::string> redirect_refusal(const site::Link& link, const site::Link& from, const site::Link& to);
inline constexpr std::string_view kRedirectToOtherSite = "Сайт суда перенаправил запрос на другой сайт: ";
inline constexpr std::string_view kRedirectToPlainHttp =
    "Сайт суда перенаправил запрос с защищённого адреса (https) на незащищённый (http)";
inline constexpr std::string_view kRedirectRefused = "Сайт суда перенаправил запрос по недопустимому адресу";

// What a card page shows, by its marker texts; an unrecognised page is Unavailable, and so is
// a page with card markup that says the information is temporarily unavailable and holds no card.
FetchOutcome classify(std::string text);

// Whether the page carries the site's notice that the information is temporarily unavailable
// ("Информация временно недоступна. Приносим свои извинения. Попробуйте обратиться позже…").
bool says_unavailable(std::string_view page);
inline constexpr std::string_view kUnavailableNotice = "временно недоступна";

// Whether the page is the site's check instead of a card: its captcha form ("kcaptchaForm") or
// its request to pass an extra check ("…пройти дополнительную проверку").
bool asks_for_check(std::string_view page);

// The search form the card fetch primes with: the link's origin and
// "/modules.php?name=sud_delo&srv_num=<the link's srv_num or 1>&name_op=sf".
std::string priming_url(const site::Link& link);

// Text of page bytes: the labelled encoding when the registry knows it, else windows-1251;
// a byte-order mark wins. Bytes labelled UTF-8 that are not, and are no UTF-8 with a flaw
// either, are windows-1251. Malformed sequences become U+FFFD; never fails.
std::string decode(std::string_view bytes, std::optional<std::string_view> label);

// A fetched body: the Content-Type's charset, else the page's own charset declaration,
// else windows-1251.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

// The charset label of a Content-Type value; it ends at ";" or white space.
std::optional<std::string> charset_from_content_type(std::optional<std::string_view> value);

// The label after the first "charset=" in the first 4096 bytes of markup, or none.
std::optional<std::string> charset_in_markup(std::string_view bytes);

// A page file the user saved: valid UTF-8 unchanged, else decoded by its declared charset.
std::string decode_saved_page(std::string_view bytes);

// The WHATWG name of the encoding a label stands for ("cp1251" -> "windows-1251"), or none.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The text without the words that hold "://", so stored messages name no card address.
std::string strip_url(std::string_view text);

// Windows-1251 bytes of a text; characters outside it become "&#N;" (decimal).
std::string encode_cp1251(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

}  // namespace dumvel::sync::fetch
