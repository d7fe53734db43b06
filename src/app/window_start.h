#pragma once
// The window role's start: the window module is loaded here, the page's calls
// are handed to the bridge, and the window runs.
#include <functional>

namespace tessaly::app {

// Loads the window module beside the executable (or where the package puts
// it), then runs the window like a UiWindowRunner. `automation`: the
// command line asked for WebDriver control. Without the module the failure
// is logged, `afterLoop` runs and the status is 1.
int RunWindow(bool automation, const std::function<void()>& afterLoop);

}  // namespace tessaly::app
