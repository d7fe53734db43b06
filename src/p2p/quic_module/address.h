#pragma once
// "ip:port" texts and socket addresses.
#include <sys/socket.h>

#include <string>

namespace tq {

bool parseAddr(const std::string& text, sockaddr_storage* out, socklen_t* len);
std::string formatAddr(const sockaddr* sa);

}  // namespace tq
