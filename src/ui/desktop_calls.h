#pragma once
// The desktop's clipboard and file chooser for the page's calls. They live in
// the window module: the window role fills this slot when it loads it, and
// without a window every call fails.
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::ui {

struct DesktopCalls {
  std::function<Result<std::string>()> readClipboardText;
  std::function<Error(const std::string& text)> writeClipboardText;
  std::function<Result<std::string>(const std::string& title, const std::vector<std::string>& patterns)> pickFile;
};
void SetDesktopCalls(DesktopCalls calls);

// See ui/clipboard.h and ui/file_picker.h.
Result<std::string> DesktopReadClipboard();
Error DesktopWriteClipboard(const std::string& text);
Result<std::string> DesktopPickFile(const std::string& title, const std::vector<std::string>& patterns);

}  // namespace tessaly::ui
