// The plain readers and the text writer, under the names the records use. Both live in util,
// where the framework's argument readers and the service client reach them too.
#pragma once

#include "util/json_read.hpp"
#include "util/json_text.hpp"

namespace dumvel::db::models {

using util::json_text::append_double;
using util::json_text::append_key;
using util::json_text::append_sorted_text;
using util::json_text::append_string;
using util::json_text::append_text;
using util::json_text::plain_decimal;
using util::json_text::sorted_keys;
using util::json_text::to_text;

using util::json_read::describe;
using util::json_read::invalid_length;
using util::json_read::invalid_type;
using util::json_read::invalid_value;
using util::json_read::missing_field;
using util::json_read::read_bool;
using util::json_read::read_i64;
using util::json_read::read_optional_i64;
using util::json_read::read_optional_string;
using util::json_read::read_string;
using util::json_read::read_u32;
using util::json_read::read_u8;

}  // namespace dumvel::db::models
