// Owners of libcurl handles. Header only: the code that includes it links libcurl.
#pragma once

#include <memory>

#include <curl/curl.h>

#include "util/quit.hpp"

namespace dumvel::util::curl {

// A progress callback that ends the transfer once the program quits. libcurl calls it many
// times a second while data moves and about once a second while a silent server keeps it
// waiting, so a quit ends every transfer within about a second.
inline int abort_at_quit(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return quit::requested() ? 1 : 0; }

// Installs abort_at_quit on `h` (a handle with a progress callback of its own asks
// quit::requested() there instead).
inline void end_at_quit(CURL* h) {
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_at_quit);
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ShareFree {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using Easy = std::unique_ptr<CURL, EasyFree>;
using Share = std::unique_ptr<CURLSH, ShareFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;

}  // namespace dumvel::util::curl
