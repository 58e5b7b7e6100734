// The error records of the end-to-end layer; every one has status 0.
#pragma once

#include <string_view>

#include "vendrix_client/error.hpp"
#include "vendrix_e2e/error.hpp"

namespace vendrix_client::e2e {

// A library error as the client reports it: code `e2e`, its display text.
Error e2e_err(const vendrix_e2e::E2eError& e);

// The key file cannot be loaded; the store's own text follows.
Error keys_unreadable(std::string_view store_text);
// The key file holds a text that is not a keyring; it is left as it is.
Error keys_corrupt();
// The store refused the key file.
Error keys_not_saved(std::string_view store_text);
// An export text that cannot be imported (code `invalid`).
Error import_unreadable();

// `e2e_waiting`: the key must first be granted by another device.
Error waiting();
// `e2e`: a text to open carries no readable version.
Error not_sealed();

}  // namespace vendrix_client::e2e
