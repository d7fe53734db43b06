#pragma once
// The desktop's own file chooser, for a page that needs the path of a file
// the user picks (a driver's PPD). The page only ever learns the path the
// user chose.
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::ui {

// Shows an open-file chooser over the main window and waits until the user
// answers: the chosen path, or "" when the user cancelled. `patterns` are
// shell patterns ("*.ppd") for the chooser's filter; none shows every file.
// Other answers to the page are not held up while the chooser is open.
Result<std::string> PickFile(const std::string& title, const std::vector<std::string>& patterns);

}  // namespace tessaly::ui
