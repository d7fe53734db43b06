// A box's answers on UDP port 9000: discovery answers and command answers,
// Base64 text of a JSON object.
#include "harness/fuzz_target.h"
#include "lan/discovery.h"
#include "lan/discovery_table.h"
#include "lan/wire.h"

TESSALY_FUZZ_TARGET(udp_answer) {
  using namespace tessaly::lan;
  const std::string_view datagram = tessaly::fuzz::Bytes(data, size);
  // The reader drops datagrams longer than its buffer.
  if (datagram.size() > kUdpReadBufferBytes) return 0;

  // The decoded text, and the datagram itself as if it were that text (so
  // that the JSON reading is fuzzed without the Base64 layer in the way).
  (void)TokenOfAnswer(datagram);
  UDPDevice d;
  d.RawData = DecodeBase64Prefix(datagram).value;
  d.LocalIP = "192.168.1.2";
  d.RemoteIP = "192.168.1.20";
  d.token = TokenOfAnswer(d.RawData);
  (void)CommandPasswd("password", d.token);
  // The table the page reads boxes from.
  ClearUdpDevices();
  PutUdpDevice(d);
  (void)GetUdpDiscoverMap();
  ClearUdpDevices();
  return 0;
}
