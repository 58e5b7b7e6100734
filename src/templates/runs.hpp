// The second pass over a part: placeholders that Word split over several runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "templates/templates.hpp"

namespace dumvel::templates {

// The five entities and numeric references; nothing for any other entity, an
// unterminated
// "&" or an invalid reference.
std::optional<std::string> xml_unescape(std::string_view text);

// `xml` with each of our placeholders that no single text element holds filled
// in the elements that carry it; every other byte as it was.
std::string fill_split_placeholders(const std::string& xml, const ValueMap& values);

}  // namespace dumvel::templates
