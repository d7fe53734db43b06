// Step 1 of the self-update as the user's assistant runs it, for tests that
// run it as another user: checks the catalogue for the executable at
// argv[1] and, when there is an update, downloads and starts it. Settings
// come from the environment as usual; the log goes to logs/tessaly.log.
// Exit 0 when the update was started, 1 when it failed, 2 with no update.
#include <cstdio>

#include "core/logger.h"
#include "core/settings.h"
#include "update/updater.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: update_step_one OLD_EXECUTABLE\n");
    return 1;
  }
  tessaly::Settings::get().load();
  tessaly::InitLogger("logs/tessaly.log", true);
  auto check = tessaly::update::CheckUpdateFor(argv[1], tessaly::update::kUpdateType);
  if (!check.hasUpdate) {
    std::fprintf(stderr, "no update: %s\n", check.err.text().c_str());
    return 2;
  }
  auto start = tessaly::update::StartUpdateFor(argv[1], check.info, nullptr);
  if (start.err) {
    std::fprintf(stderr, "update failed: %s\n", start.err.text().c_str());
    return 1;
  }
  return 0;
}
