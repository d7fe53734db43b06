#pragma once
// The update flow of the main window: check in the background, ask, update
// behind the modal progress window, and report a failure.
namespace tessaly::ui {

class TFormMain;

// Runs on a background task started at window creation.
void onFirstLoaded(TFormMain& form);

}  // namespace tessaly::ui
