#pragma once
// Box passwords kept between runs in the desktop's Secret Service (GNOME
// Keyring, KWallet), one per device id. Nothing here writes a password to
// a file of ours; without a Secret Service every call fails.
#include <optional>
#include <string>

#include "core/error.h"

namespace tessaly::host {

// The stored password of `deviceId`: nothing when none is stored; an error
// when no Secret Service answers.
Result<std::optional<std::string>> LookupBoxPassword(const std::string& deviceId);
// Stores (or replaces) the password of `deviceId`.
Error StoreBoxPassword(const std::string& deviceId, const std::string& password);
// Forgets the password of `deviceId`; none stored is no error.
Error ClearBoxPassword(const std::string& deviceId);

}  // namespace tessaly::host
