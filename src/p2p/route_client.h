#pragma once
// What a device needs of a route to its box that skips the relay broker
// (LAN direct or a hole-punched tunnel).
#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "net/conn.h"

namespace tessaly::p2p {

class RouteClient {
 public:
  virtual ~RouteClient() = default;
  // A stream to "host:port" as the box itself sees it.
  virtual Result<net::ConnPtr> OpenTCPProxy(const std::string& target) = 0;
  virtual void Close() = 0;
  // The delay of one check that the route still works.
  virtual Result<std::chrono::nanoseconds> Ping() { return Error("ping not supported"); }
};
using RouteClientPtr = std::shared_ptr<RouteClient>;

}  // namespace tessaly::p2p
