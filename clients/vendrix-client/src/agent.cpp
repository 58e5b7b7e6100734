/*
 * Performs single HTTP exchanges through libcurl. Each exchange creates its own easy handle, while
 * connections, DNS results and TLS sessions are kept in one share handle that the constructor sets
 * up, guarded by the agent's mutexes. The reply body flows through collect into a string with a
 * size cap. A completed transfer yields a Reply whatever its status; a failed one yields an error
 * that depends on whether a status had arrived.
 */
#include "agent.hpp"

#include <fmt/format.h>

namespace vendrix_client::client {
namespace {

struct Sink {
  std::string* body;
  std::size_t cap;
  bool over = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A body of exactly cap bytes is accepted. With a cap of 10 and 8 bytes held, 2 more fit, but 3
  // set over and end the transfer with a libcurl write error.
  if (sink->body->size() + n > sink->cap) {
    sink->over = true;
    return 0;  // stops the transfer
  }
  sink->body->append(data, n);
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Agent::Agent(std::string user_agent, Settings settings)
    : user_agent_(std::move(user_agent)), settings_(std::move(settings)) {
  // Must come before the first libcurl handle is made; call_once keeps agents built on several
  // threads from initialising it twice.
  global_init();
  share_.reset(curl_share_init());
  if (!share_) throw std::bad_alloc();
  curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &Agent::lock);
  curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &Agent::unlock);
  // The callbacks get this pointer back, so the agent must stay at the same address while the
  // share handle is in use.
  curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

void Agent::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // Each kind of shared data has its own mutex, picked by libcurl's enum value. The access mode is
  // ignored, so readers exclude each other too.
  static_cast<Agent*>(self)->locks_[data].lock();
}

void Agent::unlock(CURL*, curl_lock_data data, void* self) { static_cast<Agent*>(self)->locks_[data].unlock(); }

Result<Reply> Agent::exchange(const Outgoing& out) const {
  dumvel::util::curl::Easy curl(curl_easy_init());
  if (!curl) return std::unexpected(Error::offline("curl_easy_init failed"));
  CURL* h = curl.get();

  dumvel::util::curl::Slist headers;
  for (const auto& line : out.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return std::unexpected(Error::offline("out of memory"));
    // Appending to a non-empty list returns the same head, so a reset without this release would
    // free the list just extended. On a null result above, headers still owns the old list and
    // frees it.
    headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" round trip before a body.
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (next == nullptr) return std::unexpected(Error::offline("out of memory"));
  headers.release();
  headers.reset(next);

  std::string body;
  Sink sink{&body, out.cap};
  char failure[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, out.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed back as an ordinary reply with its 3xx status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.exchange_limit.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, failure);
  if (out.cut_at_quit) dumvel::util::curl::end_at_quit(h);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Adds a root beside the system's (the system CA path stays in use).
  if (!settings_.extra_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.extra_ca_file.c_str());
  if (out.body != nullptr) {
    // The explicit length lets the body contain zero bytes. libcurl does not copy the data, so
    // out.body must live until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, out.body->data());
  }
  if (out.method != "GET" && out.method != "POST" && !out.method.empty()) {
    // Changes just the method name sent; libcurl copies the string, so the temporary may go at
    // once.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(out.method).c_str());
  }
  if (out.method == "POST" && out.body == nullptr) curl_easy_setopt(h, CURLOPT_POST, 1L);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    // The cap is checked first, because libcurl itself would report just a failed write.
    std::string reason = sink.over ? fmt::format("тело длиннее {} байт", out.cap)
                                   : (failure[0] != '\0' ? std::string(failure) : curl_easy_strerror(code));
    // A status above 0 means the service answered before the failure: a 200 that breaks off
    // mid-body is an unreadable reply, while a refused connection leaves 0 and counts as offline.
    if (status > 0) return std::unexpected(Error::unreadable_reply(static_cast<std::uint16_t>(status), reason));
    return std::unexpected(Error::offline(reason));
  }
  return Reply{static_cast<std::uint16_t>(status), std::move(body)};
}

}  // namespace vendrix_client::client
