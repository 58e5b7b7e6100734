#include "framework/window.hpp"

namespace framework {

bool is_embedded_url(const std::string& url) {
  return !(url.starts_with("http://") || url.starts_with("https://"));
}

}  // namespace framework
