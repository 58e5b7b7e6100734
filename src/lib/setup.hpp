// The setup step: the services come up in their fixed order once the loop runs.
#pragma once

#include <expected>
#include <string>

#include "framework/app.hpp"

namespace dumvel {

std::expected<void, std::string> setup_step(framework::App& app);

}  // namespace dumvel
