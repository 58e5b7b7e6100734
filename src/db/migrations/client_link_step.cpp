/*
 * Holds one process-wide step behind a mutex for the migration to call.
 */
#include "db/migrations/client_link_step.hpp"

#include <mutex>

namespace dumvel::db::migrations {
namespace {

std::mutex step_mutex;
CodeStep& registered() {
  static CodeStep step;
  return step;
}

}  // namespace

void set_client_link_step(CodeStep step) {
  std::lock_guard lock(step_mutex);
  registered() = std::move(step);
}

std::expected<void, DbError> client_link_step(Connection& conn) {
  // Copied under the mutex but run outside it, so a step may itself call set_client_link_step
  // without deadlock.
  CodeStep step;
  {
    std::lock_guard lock(step_mutex);
    step = registered();
  }
  if (!step) return {};
  return step(conn);
}

}  // namespace dumvel::db::migrations
