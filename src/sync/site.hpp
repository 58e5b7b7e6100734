#pragma once
// Which kind of court site a card link points to. A link is parsed once, strictly, and the
// very same parsed address is what the HTTP fetch requests, so the host judged here is the
// host that is contacted.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace dumvel::sync::site {

enum class CourtSite { Magistrate, MosGorsud, KadArbitr, Federal };

// The host names of the four kinds: a kind's domain or any subdomain of it, except the
// arbitrazh card file, which is exactly its host. Federal domains are tested in order.
struct Hosts {
  std::string magistrate = "msudrf.ru";
  std::string mos_gorsud = "mos-gorsud.ru";
  std::string kad_arbitr = "kad.arbitr.ru";
  std::array<std::string, 3> federal = {"sudrf.ru", "vsrf.ru", "mosoblsud.ru"};

  bool operator==(const Hosts&) const = default;
};

// The hosts in force (the defaults unless replaced). Replacing them is for tests, which
// point the kinds at loopback names before any fetch starts.
Hosts hosts();
void set_hosts(Hosts hosts);

// A card link that passed the strict parse: http or https, no user name or password, a
// host, and none of backslash, white space, control characters or "@" in the authority.
class Link {
 public:
  // Trims white space first; none when the text is not such a link.
  static std::optional<Link> parse(std::string_view text);

  Link(const Link& other);
  Link& operator=(const Link& other);
  Link(Link&&) noexcept = default;
  Link& operator=(Link&&) noexcept = default;
  ~Link() = default;

  const std::string& scheme() const { return scheme_; }
  // Lower-cased (ASCII), trailing dots removed: the form the kinds are judged on.
  const std::string& host() const { return host_; }
  // "scheme://host[:port]" as the link writes them.
  std::string origin() const;
  // The query after "?", undecoded ("" without one).
  std::string query() const;
  // The whole address as libcurl will request it.
  std::string text() const;

  std::optional<CourtSite> kind() const;

  // The same origin with another path and query (no fragment); none if libcurl refuses them.
  std::optional<Link> with_target(std::string_view path, std::string_view query) const;

  // The parsed handle, for CURLOPT_CURLU. libcurl only reads it.
  CURLU* handle() const { return url_.get(); }

 private:
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  using Handle = std::unique_ptr<CURLU, Free>;

  Link(Handle url, std::string scheme, std::string host);
  static std::string part(CURLU* url, CURLUPart which);

  Handle url_;
  std::string scheme_;
  std::string host_;
};

// The kind of the site a card link points to; none for anything else. Never fails.
std::optional<CourtSite> court_site(std::string_view link);

// The host equals the domain or ends with "." and the domain.
bool under(std::string_view host, std::string_view domain);

// The kind of a host (already lower-cased, without trailing dots), by the hosts in force.
std::optional<CourtSite> kind_of_host(std::string_view host);

}  // namespace dumvel::sync::site
