// Requests written byte for byte to a loopback server, as a hostile or careless client
// would send them, and the answer read raw until the server closes.
#pragma once

#include <string>

namespace test_support {

// A connection to 127.0.0.1:`port`, or -1. The caller closes it.
int connect_loopback(int port);
// Everything the peer sends until it closes, or what came within 10 s.
std::string read_until_closed(int fd);
// Sends `request` on a new connection and returns the whole answer.
std::string raw_http(int port, const std::string& request);
// The status code of a raw answer ("HTTP/1.1 206 ..." -> 206), 0 for none.
int raw_status(const std::string& answer);
// What follows the head of a raw answer.
std::string raw_body(const std::string& answer);

}  // namespace test_support
