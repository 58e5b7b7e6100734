// The build-time context: product, version, identifier, main window, policy, permissions.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "framework/context.hpp"

namespace dumvel {

inline constexpr const char* kProductName = "Dumvel";
inline constexpr const char* kVersion = "1.4.3";
inline constexpr const char* kIdentifier = "com.morvanek.dumvel";
inline constexpr const char* kMainWindow = "main";

// The application permission sets are derived from the command table: the main window's
// "allow-app-commands" holds every command but report_rendered_html, which
// "allow-report-rendered-html" grants to the render windows alone.
// `account` lists the account plugin's permissions the main window holds.
framework::Context build_context(const std::vector<std::string>& commands, const std::vector<std::string>& account);

}  // namespace dumvel
