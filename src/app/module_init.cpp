#include "app/module_init.h"

#include "core/lang.h"
#include "core/logger.h"
#include "core/root_trust.h"
#include "core/settings.h"
#include "core/user_files.h"
#include "ui/front_address.h"

namespace tessaly::app {

Error ModuleInit(const std::vector<std::string>& args, const ModuleInitOptions& opt) {
  SetLogConsole(opt.console);
  // Before anything reads the environment.
  DropUserEnvironment();
  if (!opt.preLogName.empty()) {
    std::string path = UserLogPath(opt.preLogName);
    if (!path.empty()) InitLogger(path, opt.console);
  }
  if (Error e = Settings::get().load()) logLine("settings load fail", e);
  InitLanguage(args);
  ui::InitFrontEndAddress();
  return {};
}

}  // namespace tessaly::app
