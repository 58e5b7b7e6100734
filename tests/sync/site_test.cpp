// Site kinds of card links, and the strict link parse that the fetch requests verbatim.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/site.hpp"

namespace {

using dumvel::sync::site::court_site;
using dumvel::sync::site::CourtSite;
using dumvel::sync::site::Link;
using dumvel::sync::site::under;

// Tests how links are sorted into court site kinds, how domains are matched, and how a parsed link
// keeps its parts. Tables of links go through court_site, which answers with a kind or with
// nothing for a link it won't take. One test swaps the shared host configuration and must put it
// back, since the other tests expect the hosts that were there before. The last test follows one
// link from parsing through a copy to a second link derived from it.
struct KindCase {
  std::string link;
  std::optional<CourtSite> kind;
};

// The first link has outer blanks, a tab, a newline, capitals and a dot after the host, and still
// gets its kind. Whitespace is forgiven only at the ends; the next test refuses it inside a link.
TEST(CourtSite, KindsByHost) {
  const std::vector<KindCase> cases = {
      {" \tHTTPS://1.SAM.MSUDRF.RU./modules.php?name=sud_delo&name_op=case\n", CourtSite::Magistrate},
      {"https://msudrf.ru/", CourtSite::Magistrate},
      {"https://mos-gorsud.ru/rs/babushkinskij/services/cases/civil/details/1", CourtSite::MosGorsud},
      {"https://www.mos-gorsud.ru/", CourtSite::MosGorsud},
      {"https://kad.arbitr.ru/Card/0b5e", CourtSite::KadArbitr},
      {"https://www.kad.arbitr.ru/Card/0b5e", std::nullopt},  // the card file's host exactly
      {"http://aleysky.alt.sudrf.ru/modules.php?name=sud_delo", CourtSite::Federal},
      {"https://vsrf.ru/lk/practice/cases", CourtSite::Federal},
      {"https://mosoblsud.ru/ss_detale?case=1", CourtSite::Federal},
      // A subdomain of the magistrates' domain also ends with the federal domain's letters.
      {"https://2.spb.msudrf.ru/", CourtSite::Magistrate},
      // Only a "." before the domain makes a subdomain.
      {"https://xsudrf.ru/", std::nullopt},
      {"https://notmos-gorsud.ru/", std::nullopt},
      {"http://sudrf.ru.evil.example/", std::nullopt},
      {"ftp://aleysky.alt.sudrf.ru/file", std::nullopt},
      {"https://user:pw@kad.arbitr.ru/Card/1", std::nullopt},
      {"https://user@sudrf.ru/", std::nullopt},
      {"sudrf.ru/modules.php", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(court_site(c.link), c.kind);
  }
}

// For example, a browser reads the backslash in "evil.example\.sudrf.ru" as a slash and goes to
// evil.example, while a plain suffix check sees a subdomain of sudrf.ru.
TEST(CourtSite, LinksThatReadDifferentlyElsewhereHaveNoKind) {
  // Each of these names one host to a browser and possibly another to libcurl, or holds
  // characters that no pasted address should; none of them is taken.
  const std::vector<std::string> links = {
      "https://kad.arbitr.ru\\@evil.example/",
      "https://evil.example\\.sudrf.ru/",
      "https://sudrf.ru@evil.example/",
      "https://evil.example#@sudrf.ru/",
      "https://a.sudrf.ru/x y",
      "https://a.sudrf.ru/x\ty",
      "https://a.sudrf.ru/\x01",
      "https://a.sudrf.ru/x\u00a0y",
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    EXPECT_EQ(court_site(link), std::nullopt);
  }
}

TEST(CourtSite, HostsComeFromTheConfiguration) {
  const auto saved = dumvel::sync::site::hosts();
  auto hosts = saved;
  // The whole federal list is replaced, so sudrf.ru drops out and the aleysky link has no kind
  // until the saved hosts return.
  hosts.federal = {"127.0.0.1", "", ""};
  hosts.kad_arbitr = "localhost";
  dumvel::sync::site::set_hosts(hosts);
  EXPECT_EQ(court_site("http://127.0.0.1:8080/modules.php"), CourtSite::Federal);
  EXPECT_EQ(court_site("http://localhost:9/Card/1"), CourtSite::KadArbitr);
  EXPECT_EQ(court_site("https://aleysky.alt.sudrf.ru/"), std::nullopt);
  // The checks above are EXPECTs, so a failure still reaches this restore; an ASSERT would return
  // early and leave the changed hosts to later tests.
  dumvel::sync::site::set_hosts(saved);
  EXPECT_EQ(court_site("https://aleysky.alt.sudrf.ru/"), CourtSite::Federal);
}

TEST(Under, NeedsADotBeforeTheDomain) {
  EXPECT_TRUE(under("sudrf.ru", "sudrf.ru"));
  EXPECT_TRUE(under("a.b.sudrf.ru", "sudrf.ru"));
  EXPECT_FALSE(under("msudrf.ru", "sudrf.ru"));
  // A host shorter than the domain: 2 minus 8 characters would wrap around in unsigned arithmetic.
  EXPECT_FALSE(under("ru", "sudrf.ru"));
  EXPECT_FALSE(under("", "sudrf.ru"));
}

TEST(Link, KeepsTheParsedAddressAndItsParts) {
  auto link = Link::parse("  http://Oblsud.SAM.sudrf.ru:8080/modules.php?name=sud_delo&srv_num=2#top ");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->scheme(), "http");
  // Only host() is lowercased; origin() and text() keep the capitals as typed.
  EXPECT_EQ(link->host(), "oblsud.sam.sudrf.ru");
  EXPECT_EQ(link->origin(), "http://Oblsud.SAM.sudrf.ru:8080");
  EXPECT_EQ(link->query(), "name=sud_delo&srv_num=2");
  EXPECT_EQ(link->kind(), CourtSite::Federal);

  const Link copy = *link;  // a copy owns its own parsed handle
  link.reset();
  EXPECT_EQ(copy.text(), "http://Oblsud.SAM.sudrf.ru:8080/modules.php?name=sud_delo&srv_num=2#top");

  // Path and query are replaced and the "#top" fragment goes, while scheme, host spelling and port
  // stay.
  auto other = copy.with_target("/modules.php", "name=sud_delo&srv_num=2&name_op=sf");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->text(), "http://Oblsud.SAM.sudrf.ru:8080/modules.php?name=sud_delo&srv_num=2&name_op=sf");
}

}  // namespace
