#pragma once
// The window's mappings kept between runs: which devices map which ports
// and whether they were running, in $XDG_CONFIG_HOME/tessaly/agents.json
// (no passwords there); the box passwords in the desktop's Secret Service.
// Only the window process turns this on (RestoreSavedMappings); elsewhere
// SaveMappings does nothing and every device reads as not restored.
#include <string>

namespace tessaly::agent {

// What the window did with a device saved by an earlier run.
inline constexpr const char* kRestoredNone = "";
inline constexpr const char* kRestoredStarted = "started";              // was running, started again
inline constexpr const char* kRestoredStopped = "stopped";              // came back stopped
inline constexpr const char* kRestoredNeedsPassword = "needsPassword";  // its password could not be read

// The file the mappings are kept in.
std::string SavedMappingsPath();

// Turns saving on, registers the saved devices with their passwords and
// starts the ones that were running. Runs on the calling task (Start dials).
void RestoreSavedMappings();

// Writes the registry's devices out and keeps each password that changed;
// nothing unless restoring turned saving on.
void SaveMappings();

// A device's password was given again (setAgent): it no longer waits for one.
void NotePasswordGiven(const std::string& deviceId);
// A removed device: its password leaves the Secret Service too.
void ForgetSavedDevice(const std::string& deviceId);

struct SavedState {
  std::string restored;       // one of kRestored*
  bool passwordKept = false;  // its password is in the Secret Service
};
SavedState SavedStateOf(const std::string& deviceId);

}  // namespace tessaly::agent
