// The application's command table.
#pragma once

#include "lib/dispatch.hpp"

namespace dumvel {

// Every application command, one line each, grouped by subsystem.
lib::CommandTable command_table();

}  // namespace dumvel
