#pragma once
// GBK (the simplified-Chinese code page) to and from UTF-8.
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessaly::host {

// Bytes that are not GBK become U+FFFD.
Result<std::string> GbkToUtf8(std::string_view gbk);
// A character GBK cannot hold is an error.
Result<std::string> Utf8ToGbk(std::string_view utf8);

}  // namespace tessaly::host
