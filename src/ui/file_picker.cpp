/*
 * Shows the desktop's open-file chooser for a caller on any thread and blocks that caller until
 * the user answers. PickFile posts the dialog's creation to the UI thread without waiting for it,
 * then polls the shared Pick every 200 ms until it is answered or the UI loop stops. The dialog's
 * response handler fills in the path under the Pick's mutex and sets its event.
 */
#include "ui/file_picker.h"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "core/event.h"
#include "ui/main_window.h"
#include "ui/ui_thread.h"

namespace tessaly::ui {

namespace {

const char* kNoWindow = "file chooser unavailable: the assistant's window is not running";

struct Pick {
  Event answered;
  std::mutex mu;
  std::string path;
};

// Only an accepted answer with a filename stores a path, so cancelling leaves path empty. This
// handler frees the heap copy of the shared pointer and drops the reference returned by
// gtk_file_chooser_native_new.
void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<std::shared_ptr<Pick>*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      std::lock_guard lock((*pick)->mu);
      (*pick)->path = file;
      g_free(file);
    }
  }
  (*pick)->answered.set();
  delete pick;
  g_object_unref(dialog);
}

}  // namespace

Result<std::string> PickFile(const std::string& title, const std::vector<std::string>& patterns) {
  if (!UiThreadRunning()) return Error(kNoWindow);
  auto pick = std::make_shared<Pick>();
  // Not through RunOnUiThread: its lock would hold every answer to the page
  // for as long as the chooser is open.
  PostToUiThread([pick, title, patterns] {
    TFormMain* main = TFormMain::Instance();
    GtkWindow* parent = main && main->window() ? GTK_WINDOW(main->window()) : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (!patterns.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, title.c_str());
      for (const auto& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The handler gets its own heap shared_ptr, so the Pick outlives a PickFile that has already
    // returned because the loop ended.
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), new std::shared_ptr<Pick>(pick));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // The user may take their time; the wait ends with the answer or the loop.
  while (!pick->answered.waitFor(std::chrono::milliseconds(200)))
    if (!UiThreadRunning()) return Error(kNoWindow);
  // The mutex pairs with the write in onResponse.
  std::lock_guard lock(pick->mu);
  return pick->path;
}

}  // namespace tessaly::ui
