// Every format of the end-to-end layer: sealed items, blind indexes, wrapped keys and
// key texts. Stateless; any operation may run on any thread.
#pragma once

#include "vendrix_e2e/base64.hpp"
#include "vendrix_e2e/blind_index.hpp"
#include "vendrix_e2e/error.hpp"
#include "vendrix_e2e/keys.hpp"
#include "vendrix_e2e/labels.hpp"
#include "vendrix_e2e/sealed.hpp"
#include "vendrix_e2e/secret.hpp"
#include "vendrix_e2e/wrap.hpp"
