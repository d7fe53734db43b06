#pragma once
// What travels between us and a box over UDP: every payload is the standard
// Base64 text of a compact JSON object, sent to the box's port 9000.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_util.h"

namespace tessaly::lan {

inline constexpr uint16_t kBoxUdpPort = 9000;
// Answers are expected to fit; a longer datagram is not taken as one.
inline constexpr size_t kUdpReadBufferBytes = 1024;
// The discovery ping, before its Base64 layer.
inline constexpr std::string_view kDiscoveryRequest = "{\"cmd\":\"Ping\"}";

// Standard Base64 decoding that keeps what decoded before a fault: the whole
// 4-character groups ahead of the first bad one (a padded group ends the
// data), together with the error that stopped it, if any.
Result<std::string> DecodeBase64Prefix(std::string_view text);

// The `token` member of a box's answer as text: a text as it is, a number in
// decimal; empty when absent, null, or when the answer is not a JSON object.
std::string TokenOfAnswer(std::string_view rawData);

// Upper-case hex MD5 of the password followed by the token: the box checks it.
std::string CommandPasswd(const std::string& password, const std::string& token);

}  // namespace tessaly::lan
