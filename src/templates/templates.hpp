// Filling Word templates: placeholders such as "{{КЛИЕНТ}}" in the main part, headers and
// footers of a .docx are replaced by case data. The XML is handled as text, not parsed:
// pass 1 replaces placeholders typed in one piece (keeping their formatting), pass 2 fills
// those Word split over several runs, in those runs alone. Each filled part is read back as
// XML before the document is written.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/models/models.hpp"

namespace dumvel::templates {

using Bytes = std::vector<std::uint8_t>;
// Placeholder text -> value text.
using ValueMap = std::unordered_map<std::string, std::string>;

struct Placeholder {
  const char* text;
  const char* description;
};

inline constexpr std::size_t kPlaceholderCount = 13;
extern const Placeholder PLACEHOLDERS[kPlaceholderCount];

inline constexpr std::size_t kMaxEntries = 5000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 104'857'600;

class TemplateError {
 public:
  enum class Kind { NotDocx, Corrupt, TooLarge, Io, Macros };

  static TemplateError not_docx() { return TemplateError(Kind::NotDocx, {}); }
  static TemplateError corrupt() { return TemplateError(Kind::Corrupt, {}); }
  static TemplateError too_large() { return TemplateError(Kind::TooLarge, {}); }
  static TemplateError io(std::string text) { return TemplateError(Kind::Io, std::move(text)); }
  static TemplateError macros() { return TemplateError(Kind::Macros, {}); }

  Kind kind() const { return kind_; }
  std::string display() const;
  bool operator==(const TemplateError&) const = default;

 private:
  TemplateError(Kind kind, std::string io_text) : kind_(kind), io_text_(std::move(io_text)) {}
  Kind kind_;
  std::string io_text_;
};

// The 13 placeholders with the case's values; dates "YYYY-MM-DD" become "DD.MM.YYYY".
ValueMap values_for_case(const db::models::Case& c, std::string_view today);

// "a-b-c" -> "c.b.a"; any text that does not split into exactly three pieces at "-" is
// returned as it is.
std::string format_ru_date(std::string_view text);

// The joined, unescaped text of the <w:t> elements of an XML fragment.
std::string visible_text(std::string_view fragment);

// XML escaping of the five special characters; characters XML 1.0 forbids are dropped.
std::string xml_escape(std::string_view text);

// Whether a strict XML 1.0 reader takes the text (every character allowed, every reference
// defined): what every filled part must be before it is written.
bool well_formed(std::string_view xml);

// One part's XML text after both passes.
std::string fill_part(std::string xml, const ValueMap& values);

// A new archive with every entry repacked and the processed parts filled.
std::expected<Bytes, TemplateError> render_docx(std::span<const std::uint8_t> docx, const ValueMap& values);

// The check of an uploaded template: it renders with an empty map, and it carries no macros
// (a .docm or .dotm package, whose VBA project every generated document would carry and
// which Word refuses to open under a .docx name).
std::expected<void, TemplateError> check_docx(std::span<const std::uint8_t> docx);

}  // namespace dumvel::templates
