// The files of the asset scope over loopback HTTP, for a media player that cannot load
// "asset:" addresses (WebKitGTK hands a media address to GStreamer, which has no source for
// a custom scheme). A file of the scope is at
//   http://127.0.0.1:<port>/<secret>/<what follows "asset://localhost/" in its address>
// answered through file_response as the asset protocol is (byte ranges, 403 outside the
// scope), except that a span longer than its largest part goes out whole, read one bounded
// part at a time: WebKit's player takes the first answer's length for the file's. The
// secret, 128 random bits made at start, keeps other local users out: without it every
// path answers 404. GET and HEAD only; one request per connection, a bounded head with
// deadlines for its first byte and for the whole of it. One thread reads the heads of every
// waiting connection, so a client that connects and says nothing holds no worker; a few
// workers answer complete heads.
//
//   auto server = MediaServer::start(scope);   // listening until dropped
//   (*server)->address("asset://localhost/home/a.wav") -> "http://127.0.0.1:40123/9f.../home/a.wav"
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "framework/asset_scope.hpp"

namespace framework {

class MediaServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks. `scope` must outlive the server.
  static std::expected<std::unique_ptr<MediaServer>, std::string> start(const AssetScope& scope);
  // Stops listening, ends open connections and joins the server's threads.
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>": the origin a content-security policy names.
  const std::string& origin() const;
  // The origin and the secret: an asset address's path goes after it.
  const std::string& base() const;
  // The loopback address of an "asset://localhost/..." address; nullopt for any other.
  std::optional<std::string> address(const std::string& asset_address) const;

  struct State;

 private:
  explicit MediaServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The head of the largest request read; a longer one is refused with 431.
inline constexpr std::size_t kLargestRequestHead = 8 * 1024;
// How many connections are served at once; more wait for a worker with their heads read.
inline constexpr int kMediaConnections = 8;
// How many connections are held while no worker serves them (waiting for their head, for a
// worker, or for the peer to close after its answer). A newcomer past it drops the one held
// longest, so descriptors cannot run out and a crowd cannot keep the player out.
inline constexpr std::size_t kMediaWaiting = 128;

}  // namespace framework
