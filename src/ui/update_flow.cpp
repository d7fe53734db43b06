#include "ui/update_flow.h"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "core/event.h"
#include "core/lang.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/task.h"
#include "host/desktop.h"
#include "ui/main_window.h"
#include "ui/progress_window.h"
#include "ui/ui_thread.h"
#include "update/packaged.h"
#include "update/updater.h"

namespace tessaly::ui {

namespace {

std::string fill(std::string text, const std::string& value) {
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// A message box over the main window, asked from a background task; true
// when the answer was OK. The box runs on the UI thread's own loop, not
// inside the hand-over: answers to the page, bring-to-front and quit go on
// while it waits for the user. False when the window closes first.
bool messageBox(TFormMain& form, GtkMessageType type, GtkButtonsType buttons, const std::string& text,
                const std::string& caption, const std::string& okLabel = "", const std::string& cancelLabel = "") {
  struct Answer {
    std::mutex mu;
    bool done = false;
    bool ok = false;
    Event answered;
  };
  auto answer = std::make_shared<Answer>();
  auto onResponse = [](GtkDialog* box, gint response, gpointer data) {
    auto* a = static_cast<std::shared_ptr<Answer>*>(data);
    {
      std::lock_guard lock((*a)->mu);
      if ((*a)->done) return;
      (*a)->done = true;
      (*a)->ok = response == GTK_RESPONSE_OK;
    }
    (*a)->answered.set();
    gtk_widget_destroy(GTK_WIDGET(box));
  };
  Error shown = RunOnUiThread([&] {
    GtkWidget* box = gtk_message_dialog_new(form.window() ? GTK_WINDOW(form.window()) : nullptr, GTK_DIALOG_MODAL, type,
                                            okLabel.empty() ? buttons : GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!okLabel.empty())
      gtk_dialog_add_buttons(GTK_DIALOG(box), cancelLabel.c_str(), GTK_RESPONSE_CANCEL, okLabel.c_str(),
                             GTK_RESPONSE_OK, nullptr);
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
    // OK is the default, as on the message boxes users know.
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    g_signal_connect_data(box, "response", G_CALLBACK(+onResponse), new std::shared_ptr<Answer>(answer),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(box);
  });
  if (shown) return false;
  while (!answer->answered.waitFor(std::chrono::milliseconds(200)))
    if (!UiThreadRunning()) return false;
  std::lock_guard lock(answer->mu);
  return answer->ok;
}

struct UpdateOutcome {
  std::mutex mu;
  update::StepResult result;
};

void openDownloadSite() {
  if (Error e = host::OpenBrowser(Settings::get().text("downloadSitePage"))) logLine("open download page fail", e);
}

}  // namespace

std::string PackagedUpdateNotice(const update::CheckResult& check) {
  std::string text = fill(Tr("检测到新版本 %s。本程序由系统软件包安装，请从下载站下载新版本的软件包。"), check.info.version);
  if (check.force) text += Tr("这是必需的更新：旧版本可能无法继续使用。");
  if (!check.desc.empty()) text += "\n\n" + check.desc;
  return text;
}

void onFirstLoaded(TFormMain& form) {
  update::CheckResult check = update::CheckUpdate(update::kUpdateType);
  if (check.err) logLine("updater.CheckUpdate err", check.err);
  if (!check.hasUpdate) return;

  // The package manager owns a packaged executable: it is never replaced
  // here. The user learns of the version and gets its download page; the
  // assistant goes on, forced update or not.
  if (update::IsPackagedInstall(update::SelfExecutable())) {
    logLine("packaged install, update through the package", check.info.version, check.force);
    if (messageBox(form, check.force ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                   PackagedUpdateNotice(check), Tr("提示"), Tr("打开下载站"), Tr("稍后")))
      openDownloadSite();
    return;
  }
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
    openDownloadSite();
  }
}

}  // namespace tessaly::ui
