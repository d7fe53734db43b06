#pragma once
// The desktop clipboard as text, read and written on the UI thread through
// the hand-over (any thread may call). Fails when no window is running.
#include <string>

#include "core/error.h"

namespace tessaly::ui {

// The clipboard's text; empty when it holds none.
Result<std::string> ReadClipboardText();
// Puts the text on the clipboard (and offers it to the desktop's clipboard
// manager so it outlives us).
Error WriteClipboardText(const std::string& text);

}  // namespace tessaly::ui
