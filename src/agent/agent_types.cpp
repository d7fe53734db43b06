/*
 * Converts a box's account record between the broker's JSON and DeviceInfoValues, parses and
 * formats the RFC 3339 times it carries, and implements DeviceInfoT's locked copying and counter
 * updates. Two tables of member pointers, one for counts and one for text, drive both
 * DeviceInfoFromJson and DeviceInfoToJson, so both directions use the same keys. DeviceInfoT keeps
 * its values behind a shared_mutex: snapshots take it shared, every change takes it exclusively,
 * and copying from another record reads that record before locking this one.
 */
#include "agent/agent_types.h"

#include <array>
#include <cstdio>
#include <mutex>

namespace tessaly::agent {

std::string PremiumVersionLabel(const PremiumVersionT& v) {
  if (v.empty()) return "";
  if (v == "basic") return "标准版";
  if (v == "custom") return "自定义";
  if (v == "premium") return "旗舰版";
  if (v == "advanced") return "高级版";
  return "未知版本：" + v;
}

namespace {

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Running past the end fails instead of reading out of range, which lets ParseRfc3339 call this
  // before checking the length.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<SysTime> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  const Error bad("parsing time \"" + std::string(s) + "\" as RFC 3339: cannot parse");
  int y, mo, d, h, mi, sec;
  // After the first four digits, a length of at least 20 keeps every fixed index up to 19 in
  // range; the zone needs that twentieth character anyway.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects dates such as February 30; a leap second of 60 is refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return Error(bad.text() + " (out of range)");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fractional digit counts tenths: ".5" adds 5 * 100000000 = 500000000 ns. Digits
    // after the ninth are still consumed, but by then scale is 0, so they add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad;
  }
  // A zone is required; a time that stops after the seconds or the fraction fails.
  if (pos >= s.size()) return bad;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // For "+08:00", oh = 8 and om = 0, so offset is 480 minutes and pos moves 6 characters to the
    // end; whole below subtracts it, so 12:00+08:00 becomes 04:00 UTC.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad;
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  // Whole seconds first: they hold any four-digit year, nanoseconds only
  // about 1678 to 2261. A time beyond that (a "never expires" far in the
  // future) is kept at the nearest end instead of wrapping around.
  const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  if (whole < kEarliestTime) return SysTime{kEarliestTime};
  if (whole >= kLatestTime) return SysTime{kLatestTime};
  return SysTime{whole} + nanoseconds{nanos};
}

std::string FormatRfc3339(SysTime t) {
  using namespace std::chrono;
  // floor rather than a cast keeps the time of day non-negative for times before 1970.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  // 500000000 ns prints as ".500000000" and the trailing-zero loop cuts it to ".5".
  if (auto ns = tod.subseconds().count(); ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

namespace {

struct IntField {
  const char* key;
  int64_t DeviceInfoValues::*field;
};
constexpr std::array<IntField, 11> kIntFields = {{
    {"totalTx", &DeviceInfoValues::TotalTx},
    {"totalRx", &DeviceInfoValues::TotalRx},
    {"periodTx", &DeviceInfoValues::PeriodTx},
    {"periodRx", &DeviceInfoValues::PeriodRx},
    {"totalMaxRx", &DeviceInfoValues::TotalMaxRx},
    {"totalMaxTx", &DeviceInfoValues::TotalMaxTx},
    {"periodMaxRx", &DeviceInfoValues::PeriodMaxRx},
    {"periodMaxTx", &DeviceInfoValues::PeriodMaxTx},
    {"nextPeriod", &DeviceInfoValues::NextPeriod},
    {"speedLimit", &DeviceInfoValues::SpeedLimit},
    {"maxConn", &DeviceInfoValues::MaxConn},
}};

struct TextField {
  const char* key;
  std::string DeviceInfoValues::*field;
};
constexpr std::array<TextField, 3> kTextFields = {{
    {"version", &DeviceInfoValues::CloudVersion},
    {"versionType", &DeviceInfoValues::VersionType},
    {"premiumVersion", &DeviceInfoValues::PremiumVersion},
}};

// For example, "json: cannot unmarshal string into field totalTx of type int64".
Error typeError(const char* key, const Json& v, const char* want) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + key + " of type " + want);
}

}  // namespace

Result<DeviceInfoValues> DeviceInfoFromJson(const Json& obj) {
  if (!obj.is_object()) return Error("json: cannot unmarshal " + std::string(obj.type_name()) + " into an account record");
  DeviceInfoValues v;
  for (const auto& f : kIntFields) {
    auto it = obj.find(f.key);
    if (it == obj.end() || it->is_null()) continue;
    if (it->is_number_integer()) {
      v.*f.field = it->get<int64_t>();
    } else if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      v.*f.field = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return typeError(f.key, *it, "int64");
    }
  }
  for (const auto& f : kTextFields) {
    auto it = obj.find(f.key);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_string()) return typeError(f.key, *it, "string");
    v.*f.field = it->get<std::string>();
  }
  if (auto it = obj.find("premiumTime"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return typeError("premiumTime", *it, "time");
    auto t = ParseRfc3339(it->get<std::string>());
    // A premiumTime that is not RFC 3339 fails the whole object, not just that field.
    if (!t.ok()) return t.err;
    v.PremiumTime = t.value;
  }
  if (auto it = obj.find("p2pEnable"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return typeError("p2pEnable", *it, "bool");
    v.P2PEnable = it->get<bool>();
  }
  return v;
}

Json DeviceInfoToJson(const DeviceInfoValues& v) {
  Json j = Json::object();
  for (const auto& f : kIntFields) j[f.key] = v.*f.field;
  for (const auto& f : kTextFields) j[f.key] = v.*f.field;
  // An absent time is written as JSON null, which DeviceInfoFromJson reads back as absent.
  j["premiumTime"] = v.PremiumTime ? Json(FormatRfc3339(*v.PremiumTime)) : Json(nullptr);
  j["p2pEnable"] = v.P2PEnable;
  return j;
}

DeviceInfoT& DeviceInfoT::operator=(const DeviceInfoT& o) {
  if (this == &o) return *this;
  // The source's shared lock is released before this record's exclusive lock is taken, so only one
  // record lock is held at a time.
  DeviceInfoValues copy = o.values();
  std::unique_lock lock(mu_);
  v_ = std::move(copy);
  return *this;
}

DeviceInfoValues DeviceInfoT::values() const {
  std::shared_lock lock(mu_);
  return v_;
}

void DeviceInfoT::Set(const DeviceInfoT& src) {
  // The source is read before this record's lock is taken: never two record locks at once.
  DeviceInfoValues copy = src.values();
  std::unique_lock lock(mu_);
  // The two local compression totals are written back over the copied ones so that they survive
  // the broker's replacement values.
  copy.TxUncompressed = v_.TxUncompressed;
  copy.TxCompressed = v_.TxCompressed;
  v_ = std::move(copy);
}

void DeviceInfoT::AddFlow(int64_t tx, int64_t rx) {
  std::unique_lock lock(mu_);
  // Each period counter and its total grow by the same amount within one exclusive lock, so a
  // snapshot never sees one updated without the other.
  v_.PeriodTx += tx;
  v_.TotalTx += tx;
  v_.PeriodRx += rx;
  v_.TotalRx += rx;
}

void DeviceInfoT::AddCompressedFlow(int64_t txCompressed, int64_t, int64_t txUncompressed, int64_t) {
  std::unique_lock lock(mu_);
  v_.TxCompressed += txCompressed;
  v_.TxUncompressed += txUncompressed;
}

}  // namespace tessaly::agent
