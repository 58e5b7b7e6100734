#include "platform/keychain.hpp"
