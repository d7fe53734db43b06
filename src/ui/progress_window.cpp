/*
 * Builds the update progress window once from its layout, scales its design sizes, and keeps it in
 * a process-lifetime singleton. Reset, ShowModal, SetProgress and Finish share finished_ and
 * modalLoop_: ShowModal runs a nested loop on the default context until Finish quits it, and a
 * Finish that comes before ShowModal makes ShowModal return at once.
 */
#include "ui/progress_window.h"

#include <gtk/gtk.h>

#include <string>

#include "core/lang.h"
#include "ui/layout.h"

namespace tessaly::ui {

namespace {
TFormProgress*& instance() {
  static TFormProgress* p = nullptr;
  return p;
}
}  // namespace

TFormProgress* TFormProgress::Instance() { return instance(); }

TFormProgress* TFormProgress::Create(GtkWindow* owner) {
  auto* p = new TFormProgress();  // lives as long as the process
  p->builder_ = LoadLayout("progress.ui");
  p->window_ = LayoutWidget(p->builder_, "FormProgress");
  p->bar_ = LayoutWidget(p->builder_, "ProgressBar1");
  p->label_ = LayoutWidget(p->builder_, "Label1");
  // Any of the three widgets missing from the layout makes Create return nullptr and leaves the
  // singleton unset.
  if (!p->window_ || !p->bar_ || !p->label_) return nullptr;
  gint w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW(p->window_), &w, &h);
  gtk_window_set_default_size(GTK_WINDOW(p->window_), FromDesign(w), FromDesign(h));
  gtk_container_set_border_width(
      GTK_CONTAINER(p->window_),
      static_cast<guint>(FromDesign(static_cast<int>(gtk_container_get_border_width(GTK_CONTAINER(p->window_))))));
  gtk_widget_set_size_request(p->bar_, -1, FromDesign(54));
  gtk_window_set_transient_for(GTK_WINDOW(p->window_), owner);
  // No close box: the window closes when the update says so.
  g_signal_connect(p->window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }),
                   nullptr);
  p->OnFormCreate();
  instance() = p;
  return p;
}

void TFormProgress::Reset() {
  finished_ = false;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), 0.0);
  gtk_label_set_text(GTK_LABEL(label_), "请稍后");
}

void TFormProgress::ShowModal() {
  // Finish already ran before the window could open, so there is nothing to wait for; Reset clears
  // this for the next run.
  if (finished_) return;
  gtk_widget_show(window_);
  OnFormShow();
  // The nested loop keeps the UI thread dispatching events and posted work, such as SetProgress
  // and Finish, while this call blocks.
  modalLoop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(modalLoop_);
  g_main_loop_unref(modalLoop_);
  modalLoop_ = nullptr;
  gtk_widget_hide(window_);
}

void TFormProgress::SetProgress(int percent) {
  // Clamped so the fraction stays within 0..1: 150 gives 1.0 and shows 100.
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), percent / 100.0);
  std::string text = Tr("正在更新，请稍后...%d%%");
  // Replaces the first placeholder with the number and a literal percent sign, so 42 shows 42%; a
  // translation without the placeholder is shown unchanged.
  if (auto at = text.find("%d%%"); at != std::string::npos) text.replace(at, 4, std::to_string(percent) + "%");
  gtk_label_set_text(GTK_LABEL(label_), text.c_str());
}

void TFormProgress::Finish() {
  finished_ = true;
  if (modalLoop_) g_main_loop_quit(modalLoop_);
  gtk_widget_hide(window_);
}

}  // namespace tessaly::ui
