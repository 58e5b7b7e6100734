// A civil case with every required field, for tests that only need one to exist.
#pragma once

#include "db/models/models.hpp"

namespace test_support {

inline dumvel::db::models::Case sample_case() {
  dumvel::db::models::Case form;
  form.number = "2-1/2026";
  form.type = "Гражданское";
  form.title = "О взыскании долга";
  form.status = "active";
  form.created = "2026-03-01";
  return form;
}

}  // namespace test_support
