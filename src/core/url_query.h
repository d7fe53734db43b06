#pragma once
// Query-string escaping as web forms write it (application/x-www-form-urlencoded).
#include <string>

namespace tessaly {

// Unreserved bytes stay, a blank becomes "+", everything else %XX (upper case).
std::string QueryEscape(const std::string& s);

}  // namespace tessaly
