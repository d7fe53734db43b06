#pragma once
// Probing TCP addresses and picking free loopback addresses and ports.
#include <chrono>
#include <string>
#include <vector>

namespace tessaly::host {

// True when a TCP (IPv4) connection to "host:port" can be made before the
// time-out, which covers the name lookup and every address tried; zero or
// less fails at once.
bool IsReachable(const std::string& hostPort, std::chrono::milliseconds timeout);
// How long the system itself tries a TCP connection (SYN retries of 1, 2, 4,
// ... 64 s): what a caller without a time-out of its own waits at most.
inline constexpr std::chrono::seconds kSystemConnectTimeout{127};
// True when a TCP (IPv4) listener can be opened at "ip:port".
bool IsAddrAvailable(const std::string& ipPort);
// IsAddrAvailable for ip with every port, in order; true for no ports.
bool isAllPortAvailable(const std::string& ip, const std::vector<int>& ports);
// The first address from 127.8.8.1 up to 127.8.9.253, not in `skip`, where
// every port is free; empty when none.
std::string PickOneValidIP(const std::vector<int>& ports, const std::vector<std::string>& skip);
// The first free port in [start, end) on 0.0.0.0; 0 when none.
int PickOneValidPort(int start, int end);

}  // namespace tessaly::host
