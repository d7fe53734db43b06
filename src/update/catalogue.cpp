// The update catalogue: query, decoding, choosing and describing builds.
#include <algorithm>

#include "core/url_query.h"
#include "core/build_identity.h"
#include "core/digest.h"
#include "core/json_util.h"
#include "core/logger.h"
#include "core/settings.h"
#include "host/download.h"
#include "update/updater.h"

namespace tessaly::update {

namespace {

// Goes through unsigned char because std::tolower on a negative char value is undefined.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Catalogue and local digests may differ in hex case: "AB12" and "ab12" are equal here.
bool md5Equal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Names the JSON kind for decode error text; anything not matched above reads "null".
std::string jsonKind(const Json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

// Takes the fields whose types fit; the first misfit becomes the error, as a
// standard decoder reports it, and decoding goes on with the rest.
class Decoder {
 public:
  // A missing key or a JSON null leaves out at its default. Any T other than string or bool must
  // be a JSON integer, so 1.5 or "3" for an int field is a mismatch.
  template <class T>
  void field(const Json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    bool fits = false;
    if constexpr (std::is_same_v<T, std::string>)
      fits = it->is_string();
    else if constexpr (std::is_same_v<T, bool>)
      fits = it->is_boolean();
    else
      fits = it->is_number_integer();
    if (fits)
      out = it->get<T>();
    else
      mismatch(*it, key);
  }
  // Keeps only the first mismatch; later ones are dropped, so the error names the earliest bad
  // field in decoding order.
  void mismatch(const Json& v, const std::string& key) {
    if (!err) err = Error("json: cannot unmarshal " + jsonKind(v) + " into field " + key);
  }
  Error err;
};

// An array element that is not an object records a mismatch under "data" and still yields an
// all-default entry, which the caller appends.
UpdateInfo decodeInfo(const Json& j, Decoder& d) {
  UpdateInfo u;
  if (!j.is_object()) {
    d.mismatch(j, "data");
    return u;
  }
  d.field(j, "version", u.version);
  d.field(j, "force", u.force);
  d.field(j, "date", u.date);
  d.field(j, "desc", u.desc);
  d.field(j, "exe", u.exe);
  d.field(j, "md5", u.md5);
  d.field(j, "path", u.path);
  return u;
}

}  // namespace

// Returns at once on a transport error or a status other than 200; only a 200 body is decoded.
CloudVersionInfo GetCloudVersionInfo(const std::string& type) {
  CloudVersionInfo out;
  // Keys in alphabetical order: system, type, uuid.
  std::string query =
      "system=" + QueryEscape(GetSystemString()) + "&type=" + QueryEscape(type) + "&uuid=" + QueryEscape(GetMachineGUID());
  std::string url = Settings::get().text("updateServer") + "/toolsUpdate?" + query;
  logLine("upgrade download url", url);
  auto resp = host::HttpGet(url);
  if (resp.err) {
    out.err = resp.err;
    return out;
  }
  if (resp.status != 200) {
    out.err = Error("status code: " + std::to_string(resp.status));
    return out;
  }
  return DecodeCloudVersionInfo(resp.body);
}

// Error precedence: unparsable text, then a non-object top level, then the first field type
// mismatch, and only then a code other than 200. A body without "code" leaves it at 0 and so fails
// with "check server fail:".
CloudVersionInfo DecodeCloudVersionInfo(std::string_view body) {
  CloudVersionInfo out;
  auto parsed = parseJson(body);
  if (parsed.err) {
    out.err = parsed.err;
    return out;
  }
  if (!parsed.value.is_object()) {
    out.err = Error("json: cannot unmarshal " + jsonKind(parsed.value) + " into VersionResp");
    return out;
  }
  Decoder d;
  const Json& j = parsed.value;
  d.field(j, "code", out.code);
  d.field(j, "msg", out.msg);
  // A "data" that is present but not an array records a mismatch and leaves the list empty.
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (it->is_array()) {
      for (const auto& e : *it) out.list.push_back(decodeInfo(e, d));
    } else {
      d.mismatch(*it, "data");
    }
  }
  if (d.err)
    out.err = d.err;
  else if (out.code != 200)
    out.err = Error("check server fail: " + out.msg);
  return out;
}

// Example with local "1.2.0" and MD5 "aa": "1.3.0" is kept, "1.2.0" with "AA" is dropped, "1.2.0"
// with "bb" is kept, and "1.1.0" is dropped. If either MD5 is empty, no same-version entry is
// kept.
std::vector<UpdateInfo> FilterVersion(const std::string& localVersion, const std::string& localMd5,
                                      const std::vector<UpdateInfo>& list) {
  std::vector<UpdateInfo> kept;
  for (const auto& e : list) {
    int cmp = VersionCmp(e.version, localVersion);
    if (cmp > 0) {
      kept.push_back(e);
    } else if (cmp == 0 && !localMd5.empty() && !e.md5.empty() && !md5Equal(localMd5, e.md5)) {
      logLine("md5 mismatch", localMd5, e.md5);
      kept.push_back(e);
    }
  }
  return kept;
}

// best tracks the highest newer version met so far. A same-version entry with a different MD5 sets
// info and newer without being compared against best, so info holds whichever qualifying entry
// came last in that case.
LatestVersion GetLatestVersion(const std::string& localVersion, const std::string& localMd5,
                               const std::vector<UpdateInfo>& list) {
  LatestVersion out;
  std::string best;
  for (const auto& e : list) {
    int cmp = VersionCmp(e.version, localVersion);
    if (cmp > 0 && VersionCmp(e.version, best) > 0) {
      out.info = e;
      out.newer = true;
      best = e.version;
    } else if (cmp == 0 && !localMd5.empty() && !e.md5.empty()) {
      if (md5Equal(localMd5, e.md5)) {
        out.sameBuild = true;
      } else {
        out.info = e;
        out.newer = true;
      }
    }
  }
  return out;
}

// Each entry already ends in "\n", so the "\n" put before every later entry leaves one blank line
// between entries.
std::string makeUpdateDesc(const std::vector<UpdateInfo>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += "\n";
    out += "版本: " + list[i].version + "\n";
    out += "日期: " + list[i].date + "\n";
    out += "描述: " + list[i].desc + "\n";
  }
  return out;
}

// A failure reading the local version or the catalogue ends the check. A failed MD5 read is only
// recorded: the check goes on with an empty digest, so the result can carry both err and
// hasUpdate.
CheckResult CheckUpdateFor(const std::string& exePath, const std::string& type) {
  CheckResult out;
  auto local = GetVersionString(exePath);
  if (local.err) {
    out.err = local.err;
    return out;
  }
  auto cloud = GetCloudVersionInfo(type);
  if (cloud.err) {
    out.err = cloud.err;
    return out;
  }
  auto sum = Md5sumFile(exePath);
  if (sum.err) {
    logLine("read exe error", exePath, sum.err);
    out.err = sum.err;
  }
  auto kept = FilterVersion(local.value, sum.err ? "" : sum.value, cloud.list);
  if (kept.empty()) {
    logLine("no need to update");
    return out;
  }
  // The update is forced if any kept entry is forced, not only the first.
  out.force = std::any_of(kept.begin(), kept.end(), [](const UpdateInfo& u) { return u.force; });
  logLine("new version detected", local.value, "->", kept.front().version);
  out.desc = makeUpdateDesc(kept);
  // The first kept entry in catalogue order, which need not be the highest version.
  out.info = kept.front();
  out.hasUpdate = true;
  return out;
}

CheckResult CheckUpdate(const std::string& type) { return CheckUpdateFor(SelfExecutable(), type); }

}  // namespace tessaly::update
