#pragma once
// The agent's plain records: state strings, the account edition and the
// account record that the relay broker sends for a box.
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_util.h"

namespace tessaly::agent {

// Connection, device and mapping states are plain strings; the page sees them as they are.
using StateT = std::string;

inline constexpr const char* kStateNone = "";  // created, never started
inline constexpr const char* kStateStarting = "starting";
inline constexpr const char* kStateStarted = "started";
inline constexpr const char* kStateStopping = "stopping";
inline constexpr const char* kStateStopped = "stopped";
inline constexpr const char* kStatePending = "pending";
inline constexpr const char* kStateOk = "ok";
inline constexpr const char* kStatePortInUse = "portInUse";
inline constexpr const char* kStatePortCopyFail = "portCopyFail";
inline constexpr const char* kStateBoxAccountErr = "boxAccountErr";
inline constexpr const char* kStateBoxDnsResolveFail = "boxDnsResolveFail";
inline constexpr const char* kStateConnBrokerFail = "connBrokerFail";
inline constexpr const char* kStateConnBoxFail = "connBoxFail";
inline constexpr const char* kStateBoxOfflineNotExist = "boxOfflineNotExist";
inline constexpr const char* kStateBoxPasswordErr = "boxPasswordErr";
inline constexpr const char* kStateBoxBanned = "boxBanned";
inline constexpr const char* kStatePortInvalid = "portInvalid";
inline constexpr const char* kStateBoxNonRemote = "boxNonRemote";
inline constexpr const char* kStateUnknownErr = "unknownErr";

// The account's edition as the broker names it ("basic", "premium", ...).
using PremiumVersionT = std::string;

// Display label of an edition: the four known ones by name, any other
// non-empty value as "未知版本：" + value, the empty value as "".
std::string PremiumVersionLabel(const PremiumVersionT& v);

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The span a SysTime holds with room to spare for formatting.
inline constexpr std::chrono::sys_seconds kEarliestTime{std::chrono::sys_days{std::chrono::year{1678} / 1 / 1}};
inline constexpr std::chrono::sys_seconds kLatestTime{std::chrono::sys_days{std::chrono::year{2262} / 1 / 1}};

// An RFC 3339 date and time ("2025-06-30T12:00:00Z", "...T12:00:00.5+08:00").
// A time outside [kEarliestTime, kLatestTime] reads as that end.
Result<SysTime> ParseRfc3339(std::string_view text);
// UTC form with fractional seconds only when there are any.
std::string FormatRfc3339(SysTime t);

// The account record's values, copyable and without a lock.
struct DeviceInfoValues {
  int64_t TotalTx = 0;  // towards the box, since the account began
  int64_t TotalRx = 0;  // from the box
  int64_t PeriodTx = 0;
  int64_t PeriodRx = 0;
  // Bytes sent towards the box before and after compression; local only, never sent or received.
  int64_t TxUncompressed = 0;
  int64_t TxCompressed = 0;
  // Limits and figures as the broker states them; stored, never enforced.
  int64_t TotalMaxRx = 0;
  int64_t TotalMaxTx = 0;
  int64_t PeriodMaxRx = 0;
  int64_t PeriodMaxTx = 0;
  int64_t NextPeriod = 0;
  int64_t SpeedLimit = 0;
  int64_t MaxConn = 0;
  std::string CloudVersion;
  PremiumVersionT VersionType;
  PremiumVersionT PremiumVersion;
  std::optional<SysTime> PremiumTime;  // none: the broker sent null or nothing
  bool P2PEnable = false;

  bool operator==(const DeviceInfoValues&) const = default;
};

// Reads the account fields from an object the broker sent. Unknown keys are
// ignored, missing keys and null leave a field zero; a value of the wrong
// JSON type (a fraction or text for a count, a premiumTime that is not
// RFC 3339) makes the whole object undecodable.
Result<DeviceInfoValues> DeviceInfoFromJson(const Json& obj);
// The broker's form of the record (the two local compression totals left out).
Json DeviceInfoToJson(const DeviceInfoValues& v);

// A box's account record with its own reader/writer lock. Copies take the
// source's values under its lock and get a lock of their own.
class DeviceInfoT {
 public:
  DeviceInfoT() = default;
  explicit DeviceInfoT(DeviceInfoValues v) : v_(std::move(v)) {}
  DeviceInfoT(const DeviceInfoT& o) : v_(o.values()) {}
  DeviceInfoT& operator=(const DeviceInfoT& o);

  // A consistent snapshot of every field.
  DeviceInfoValues values() const;

  // Takes every field of src except the two compression totals: the broker's
  // figures replace the local counters, the compression totals survive.
  void Set(const DeviceInfoT& src);
  // Adds tx to PeriodTx and TotalTx, rx to PeriodRx and TotalRx.
  void AddFlow(int64_t tx, int64_t rx);
  // Adds to TxCompressed and TxUncompressed; the receive-side figures have no field and are dropped.
  void AddCompressedFlow(int64_t txCompressed, int64_t rxCompressed, int64_t txUncompressed, int64_t rxUncompressed);

 private:
  mutable std::shared_mutex mu_;
  DeviceInfoValues v_;
};

}  // namespace tessaly::agent
