#pragma once
// A box's own HTTP API: log in with the administrator account, keep the
// token per box for the life of the process, send it as "Token" with each
// call, and log in again once when the box says the token has expired.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_util.h"
#include "host/request.h"

namespace tessaly::lan {

// Text by which a box refuses a stale token (compared exactly).
inline constexpr const char* kTokenExpired = "token expired";

// POST /api/token {username: "admin", password}; the token (empty on error).
Result<std::string> LoginGetToken(const std::string& address, const std::string& password);

// The token of a successful login answer's `data` (empty when there is none).
std::string TokenOfLoginAnswer(const std::string& body);
// The cached token of the box at `address`, logging in when there is none.
Result<std::string> getToken(const std::string& address);

// One authenticated call: the raw body, the envelope's data, the error.
RequestResult DeviceRequestWithToken(const std::string& method, const std::string& address, const std::string& path,
                                     const std::optional<Json>& body);

// Drops every cached token (a box replaced at the same address, tests).
void ForgetDeviceTokens();

}  // namespace tessaly::lan
