// Managed states the handlers take, which the shell registers before the application is built.
#pragma once

#include <mutex>

namespace dumvel::handlers {

// Held for the whole of phone_outbox_send and phone_recordings_collect, so they never overlap.
struct PhoneRecordsBusy {
  std::mutex lock;
};

}  // namespace dumvel::handlers
