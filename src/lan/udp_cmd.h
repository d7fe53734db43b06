#pragma once
// Signed commands to a box that answered a discovery. Commands always go to
// the limited broadcast 255.255.255.255:9000 from a socket bound to our own
// address on the box's network, which picks the interface they leave by.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_util.h"
#include "net/udp_socket.h"

namespace tessaly::lan {

// Error text of a command to an address that no discovery has seen.
inline constexpr const char* kErrDeviceTokenNotExist = "device token not exist";

// The box's answer with its Base64 layer removed. No answer within the
// time-out is an empty answer and no error.
Result<std::string> SendUdpCmd(const std::string& ip, const std::string& cmd, const std::optional<Json>& params,
                               std::chrono::milliseconds timeout);

// Sends an already encoded payload and returns the raw answer datagram.
Result<std::string> SendUdpCmdRaw(const std::string& ip, const std::string& payload, std::chrono::milliseconds timeout);

// --- parts of the above, open for tests ---

// The command packet for a discovered box: params (an object; anything else
// counts as none) plus cmd, token and passwd, which always win. Nothing when
// the box is not in the discovery table.
std::optional<std::string> encodeCmd(const std::string& ip, const std::string& cmd, const std::optional<Json>& params);

// Our own address on the way to ip: the discovery record's, else the first
// interface of the latest discovery whose network holds ip, else empty.
std::string getLocalIp(const std::string& ip);

// Waits on sock for one answer from ip (any sender when ip is empty) until
// one deadline, now + timeout. Datagrams from the socket's own address, from
// other senders and longer than the read buffer are skipped. The deadline
// passing or the socket closing gives an empty answer and no error.
Result<std::string> handleCmdRawResp(const std::shared_ptr<net::UdpSocket>& sock, const std::string& ip,
                                     std::chrono::milliseconds timeout);

}  // namespace tessaly::lan
