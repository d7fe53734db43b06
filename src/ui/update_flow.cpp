#include "ui/update_flow.h"

namespace tessaly::ui {

void onFirstLoaded(TFormMain&) {}

}  // namespace tessaly::ui
