#pragma once
// Text placed inside scripts run in a page.
#include <string>

namespace tessaly {

// Escapes a text for a JavaScript template literal: \ -> \\, ` -> \`, $ -> \$,
// and CR -> \r (the literal would otherwise normalise CR to LF).
std::string EscapeTemplateLiteral(const std::string& text);

}  // namespace tessaly
