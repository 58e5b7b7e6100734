// Wraps the 8-bit PCRE2 library, whose functions the width macro selects, so it must precede
// pcre2.h. Regex::compile builds the code block once and shares it read-only; find and replace_all
// each run it with a match context of their own, so both stop at the match limit. PCRE2 failures
// come back as error texts, while finding no match is a plain result.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

namespace dumvel::util {

namespace {

// Generous for the linear patterns we use; stops a pathological subject instead of hanging.
constexpr std::uint32_t kMatchLimit = 10'000'000;

// A negative length from PCRE2 (an unknown code, or a message cut to fit the buffer) leaves the
// bare number as the text.
std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("pcre2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Not copyable, or two destructors would free the same block. Sized from the pattern, so a match
// has room for all its pairs.
struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// A failed creation leaves ctx null, which callers must check: PCRE2 would take a null context and
// match under its default limit.
struct MatchContext {
  MatchContext() : ctx(pcre2_match_context_create(nullptr)) {
    if (ctx != nullptr) pcre2_set_match_limit(ctx, kMatchLimit);
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
  MatchContext(const MatchContext&) = delete;
  MatchContext& operator=(const MatchContext&) = delete;
  pcre2_match_context* ctx;
};

PCRE2_SPTR bytes(std::string_view s) { return reinterpret_cast<PCRE2_SPTR>(s.data()); }

}  // namespace

struct Regex::Code {
  explicit Code(pcre2_code* c) : code(c) {}
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  pcre2_code* code;
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, unsigned extra_options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(bytes(pattern), pattern.size(), PCRE2_UTF | PCRE2_UCP | extra_options, &error,
                                   &offset, nullptr);
  if (code == nullptr) return std::unexpected(fmt::format("{} at offset {}", error_text(error), offset));
  auto owned = std::make_shared<const Code>(code);
  // Without JIT support the interpreter serves; that is slower, not wrong.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(std::move(owned));
}

std::expected<std::optional<Regex::Span>, std::string> Regex::find(std::string_view subject, std::size_t start) const {
  MatchData md(code_->code);
  MatchContext mc;
  if (md.data == nullptr || mc.ctx == nullptr) return std::unexpected(std::string("out of memory"));
  int rc = pcre2_match(code_->code, bytes(subject), subject.size(), start, 0, md.data, mc.ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Span>{};
  if (rc < 0) return std::unexpected(error_text(rc));
  // The first pair bounds the whole match: for `b+` in "abbc" it is 1 and 3.
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  return std::optional<Span>(Span{ov[0], ov[1]});
}

std::expected<std::string, std::string> Regex::replace_all(std::string_view subject,
                                                           std::string_view replacement) const {
  MatchContext mc;
  if (mc.ctx == nullptr) return std::unexpected(std::string("out of memory"));
  const std::uint32_t options =
      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  // Room for one replacement and some growth; a longer result costs the second attempt.
  std::string out(subject.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Goes in as the capacity and comes out as the length without the terminating zero, or as the
    // size needed. The second attempt substitutes from the start of the subject again.
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(code_->code, bytes(subject), subject.size(), 0, options, nullptr, mc.ctx,
                              bytes(replacement), replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()),
                              &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return std::unexpected(error_text(rc));
    // `length` now holds the size needed, terminating zero included.
    out.assign(length, '\0');
  }
  return std::unexpected(std::string("substitution did not fit"));
}

}  // namespace dumvel::util
