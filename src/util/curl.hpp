// Owners of libcurl handles. Header only: the code that includes it links libcurl.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace dumvel::util::curl {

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
