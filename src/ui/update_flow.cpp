#include "ui/update_flow.h"

#include <gtk/gtk.h>

#include <memory>
#include <mutex>

#include "core/lang.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/task.h"
#include "host/desktop.h"
#include "ui/main_window.h"
#include "ui/progress_window.h"
#include "ui/ui_thread.h"
#include "update/updater.h"

namespace tessaly::ui {

namespace {

std::string fill(std::string text, const std::string& value) {
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// A message box over the main window; true when the answer was OK.
bool messageBox(TFormMain& form, GtkMessageType type, GtkButtonsType buttons, const std::string& text,
                const std::string& caption) {
  bool ok = false;
  RunOnUiThread([&] {
    GtkWidget* box = gtk_message_dialog_new(form.window() ? GTK_WINDOW(form.window()) : nullptr, GTK_DIALOG_MODAL, type,
                                            buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    // OK is the default, as on the message boxes users know.
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    ok = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(box);
  });
  return ok;
}

struct UpdateOutcome {
  std::mutex mu;
  update::StepResult result;
};

}  // namespace

void onFirstLoaded(TFormMain& form) {
  update::CheckResult check = update::CheckUpdate(update::kUpdateType);
  if (check.err) logLine("updater.CheckUpdate err", check.err);
  if (!check.hasUpdate) return;
  if (!check.force && !messageBox(form, GTK_MESSAGE_INFO, GTK_BUTTONS_OK_CANCEL,
                                  fill(Tr("检测到新版本, 是否更新？\n\n%s"), check.desc), Tr("提示")))
    return;

  // The progress window is made right after the main window, on the UI
  // thread, before its loop runs: asked from there, it exists.
  TFormProgress* progress = nullptr;
  if (RunOnUiThread([&progress] {
        progress = TFormProgress::Instance();
        if (progress) progress->Reset();
      }) ||
      !progress)
    return;

  // The update task only ever posts to the UI thread: the hand-over is
  // held by the modal progress window below until the update is done.
  auto outcome = std::make_shared<UpdateOutcome>();
  update::UpdateInfo info = check.info;
  goTask("update", [outcome, info, progress] {
    update::StepResult r = update::StartUpdate(info, [progress](int64_t percent) {
      if (percent < 0) return;
      PostToUiThread([progress, percent] { progress->SetProgress(static_cast<int>(percent)); });
    });
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = r;
    }
    PostToUiThread([progress] { progress->Finish(); });
  });
  if (RunOnUiThread([progress] { progress->ShowModal(); })) return;

  update::StepResult r;
  {
    std::lock_guard lock(outcome->mu);
    r = outcome->result;
  }
  if (r.exit) {
    logLine("update quitting");
    form.close();
    return;
  }
  if (r.err) {
    logLine("download err", r.err);
    messageBox(form, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, Tr("更新失败，请稍后重试，或进入下载站重新下载"), Tr("错误"));
    if (Error e = host::OpenBrowser(Settings::get().text("downloadSitePage"))) logLine("open download page fail", e);
  }
}

}  // namespace tessaly::ui
