// The two HKDF info texts. They belong to the protocol: blind indexes and wraps match
// only between clients that use these same texts, so they never change in place; a
// new form gets a new version mark.
#pragma once

#include <string_view>

namespace vendrix_e2e {

inline constexpr std::string_view kIndexLabel = "vendrix-e2e index v1";
inline constexpr std::string_view kWrapLabel = "vendrix-e2e wrap v1";

static_assert(kIndexLabel.size() == 20 && kWrapLabel.size() == 19);

}  // namespace vendrix_e2e
