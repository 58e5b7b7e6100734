// A compiled PCRE2 pattern: UTF with Unicode classes (\d, \w, \s and \b by Unicode
// properties), JIT when available, and a match limit so no input can run away.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dumvel::util {

class Regex {
 public:
  // Compiles `pattern` with PCRE2_UTF | PCRE2_UCP and `extra_options`; the error is PCRE2's
  // message with the offset.
  static std::expected<Regex, std::string> compile(std::string_view pattern, unsigned extra_options = 0);

  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // The leftmost match at or after byte `start`, or nullopt. Fails on invalid UTF-8 or when
  // the match limit is hit.
  std::expected<std::optional<Span>, std::string> find(std::string_view subject, std::size_t start = 0) const;

  // Every non-overlapping match replaced by `replacement`, taken literally.
  std::expected<std::string, std::string> replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  // Shared: the compiled code is read-only and each call makes its own match data.
  std::shared_ptr<const Code> code_;
};

}  // namespace dumvel::util
