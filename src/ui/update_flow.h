#pragma once
// The update flow of the main window: check in the background, ask, update
// behind the modal progress window, and report a failure. A packaged
// install only tells of the new version and offers the download site.
#include <string>

#include "update/updater.h"

namespace tessaly::ui {

class TFormMain;

// Runs on a background task started at window creation.
void onFirstLoaded(TFormMain& form);

// The notice a packaged install shows for a newer version (in the chosen
// language): the version and its description, and for a forced update that
// the old version may stop working.
std::string PackagedUpdateNotice(const update::CheckResult& check);

}  // namespace tessaly::ui
