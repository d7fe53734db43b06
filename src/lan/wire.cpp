#include "lan/wire.h"

#include <cctype>
#include <cmath>

#include "core/digest.h"

namespace tessaly::lan {

Result<std::string> DecodeBase64Prefix(std::string_view text) {
  // Line breaks are skipped as standard decoders do; positions below count
  // input bytes so the error reads like the strict decoder's.
  std::string out;
  std::string group;
  size_t groupStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (group.empty()) groupStart = i;
    group += c;
    if (group.size() < 4) continue;
    auto decoded = Base64Decode(group);
    if (decoded.err) return {out, Error("illegal base64 data at input byte " + std::to_string(groupStart))};
    out += decoded.value;
    group.clear();
    if (c == '=') {
      // Padding ends the data; anything after it is a fault.
      for (size_t j = i + 1; j < text.size(); ++j)
        if (text[j] != '\r' && text[j] != '\n')
          return {out, Error("illegal base64 data at input byte " + std::to_string(j))};
      return out;
    }
  }
  if (!group.empty()) return {out, Error("illegal base64 data at input byte " + std::to_string(groupStart))};
  return out;
}

std::string TokenOfAnswer(std::string_view rawData) {
  auto parsed = parseJson(rawData);
  if (parsed.err || !parsed.value.is_object()) return "";
  auto it = parsed.value.find("token");
  if (it == parsed.value.end()) return "";
  const Json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole numbers read back as their digits, not in exponent form.
    if (std::trunc(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return formatFloatShortest(d);
  }
  if (v.is_null()) return "";
  return dumpJson(v);
}

std::string CommandPasswd(const std::string& password, const std::string& token) {
  std::string hex = Md5sum(password + token);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace tessaly::lan
