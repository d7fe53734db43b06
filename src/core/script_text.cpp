#include "core/script_text.h"

namespace tessaly {

std::string EscapeTemplateLiteral(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '`')
      out += "\\`";
    else if (c == '$')
      out += "\\$";
    else if (c == '\r')
      out += "\\r";  // a template literal turns a raw CR (and CR LF) into LF
    else
      out += c;
  }
  return out;
}

}  // namespace tessaly
