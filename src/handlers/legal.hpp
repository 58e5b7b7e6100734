// The embedded legal texts: the licence, the service's terms, the privacy notice and the
// consent to processing personal data.
#pragma once

#include <expected>
#include <string>

namespace dumvel::handlers::legal {

inline constexpr const char* kUnknownDocument = "Неизвестный документ: ";

// The text of "eula", "terms", "privacy" or "consent" (exact, case-sensitive), without the
// byte-order mark it is stored with.
std::expected<std::string, std::string> get_legal_document(const std::string& kind);

}  // namespace dumvel::handlers::legal
