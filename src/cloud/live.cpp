#include "cloud/live.hpp"

namespace dumvel::cloud::live {

void start(framework::App& app) { app.state<LiveState>().generation->fetch_add(1); }

void stop(framework::App& app) { app.state<LiveState>().generation->fetch_add(1); }

}  // namespace dumvel::cloud::live
