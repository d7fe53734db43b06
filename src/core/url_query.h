#pragma once
// Escaping for URLs: query strings as web forms write them
// (application/x-www-form-urlencoded) and paths.
#include <string>

namespace tessaly {

// Unreserved bytes stay, a blank becomes "+", everything else %XX (upper case).
std::string QueryEscape(const std::string& s);
// A URL path as browsers send it: unreserved bytes, "/" and the sub-delimiters
// ! $ & ' ( ) * + , ; = : @ stay, and so does a "%XX" already escaped; a
// blank and every other byte become %XX.
std::string PathEscape(const std::string& s);

}  // namespace tessaly
