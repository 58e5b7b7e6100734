/*
 * Turns the text of a card link into a parsed libcurl address and decides from its host which kind
 * of court site it belongs to. Link::parse first tests the raw text, then lets libcurl split it,
 * and keeps a cleaned copy of the host beside the handle. The kind is not stored: it is worked out
 * at each call by comparing that host with the table in force, a setting shared across the
 * process.
 */
#include "sync/site.hpp"

#include "util/guarded.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::site {

namespace uc = util::unicode;

namespace {

util::Guarded<Hosts>& hosts_in_force() {
  static util::Guarded<Hosts> h;
  return h;
}

// Characters a pasted link may not hold anywhere: a browser and libcurl read them differently.
bool has_forbidden_character(std::string_view text) {
  for (unsigned char c : text)
    if (c == '\\' || c < 0x20 || c == 0x7f) return true;
  for (char32_t c : uc::code_points(text))
    if (uc::is_white_space(c)) return true;
  return false;
}

// "@" in the authority is where a browser and libcurl disagree about the host.
bool authority_has_at(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return rest.find('@') != std::string_view::npos;
}

}  // namespace

Hosts hosts() { return hosts_in_force().get(); }

void set_hosts(Hosts hosts) { hosts_in_force().set(std::move(hosts)); }

Link::Link(Handle url, std::string scheme, std::string host)
    : url_(std::move(url)), scheme_(std::move(scheme)), host_(std::move(host)) {}

// The handle is duplicated because each Link frees its own; a shared one would be freed twice.
Link::Link(const Link& other)
    : url_(curl_url_dup(other.url_.get())), scheme_(other.scheme_), host_(other.host_) {
  if (!url_) throw std::bad_alloc();
}

Link& Link::operator=(const Link& other) {
  // The copy is made before anything is replaced, so a failed duplication leaves this link as it
  // was.
  if (this != &other) *this = Link(other);
  return *this;
}

// An absent part and a libcurl error both give an empty string. libcurl allocates the text, so it
// has to go back through curl_free.
std::string Link::part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

std::optional<Link> Link::parse(std::string_view text) {
  const std::string_view link = uc::trim(text);
  if (link.empty() || link.find("://") == std::string_view::npos) return std::nullopt;
  if (has_forbidden_character(link) || authority_has_at(link)) return std::nullopt;

  Handle url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(link);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;

  std::string scheme = part(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!part(url.get(), CURLUPART_USER).empty() || !part(url.get(), CURLUPART_PASSWORD).empty())
    return std::nullopt;
  // Only this copy is normalised ("MSUDRF.RU." becomes "msudrf.ru"); origin() and text() read the
  // handle instead.
  std::string host = uc::ascii_lower(part(url.get(), CURLUPART_HOST));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  return Link(std::move(url), std::move(scheme), std::move(host));
}

std::string Link::origin() const {
  std::string out = scheme_ + "://" + part(url_.get(), CURLUPART_HOST);
  if (std::string port = part(url_.get(), CURLUPART_PORT); !port.empty()) out += ":" + port;
  return out;
}

std::string Link::query() const { return part(url_.get(), CURLUPART_QUERY); }

std::string Link::text() const { return part(url_.get(), CURLUPART_URL); }

std::optional<CourtSite> Link::kind() const { return kind_of_host(host_); }

std::optional<Link> Link::with_target(std::string_view path, std::string_view query) const {
  // Edits go to a duplicate, so a refused part leaves this link untouched. Path and query are set
  // without URL-encoding and have to arrive encoded.
  Handle url(curl_url_dup(url_.get()));
  if (!url) return std::nullopt;
  const std::string p(path), q(query);
  if (curl_url_set(url.get(), CURLUPART_PATH, p.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_QUERY, q.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    return std::nullopt;
  return Link(std::move(url), scheme_, host_);
}

bool under(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The dot test keeps "msudrf.ru" out of "sudrf.ru": 9 - 8 - 1 = 0 points at "m".
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::optional<CourtSite> kind_of_host(std::string_view host) {
  // One snapshot serves all the comparisons, so a set_hosts call cannot change the table halfway.
  const Hosts h = hosts();
  if (under(host, h.magistrate)) return CourtSite::Magistrate;
  if (under(host, h.mos_gorsud)) return CourtSite::MosGorsud;
  if (host == h.kad_arbitr) return CourtSite::KadArbitr;
  for (const auto& domain : h.federal)
    if (!domain.empty() && under(host, domain)) return CourtSite::Federal;
  return std::nullopt;
}

std::optional<CourtSite> court_site(std::string_view link) {
  auto parsed = Link::parse(link);
  if (!parsed) return std::nullopt;
  return parsed->kind();
}

}  // namespace dumvel::sync::site
