// The second pass over a part: placeholders that Word split over several runs.
#pragma once

#include <string>
#include <string_view>

#include "templates/templates.hpp"

namespace dumvel::templates {

// `text` with the five entities and numeric references resolved, appended to `out`; false,
// with `out` as it was, for any other entity, an unterminated "&" or an invalid reference.
bool append_unescaped(std::string& out, std::string_view text);

// `xml` with each of our placeholders that no single text element holds filled
// in the elements that carry it; every other byte as it was.
std::string fill_split_placeholders(std::string xml, const ValueMap& values);

}  // namespace dumvel::templates
