#include "ui/clipboard.h"

#include <gtk/gtk.h>

#include "ui/ui_thread.h"

namespace tessaly::ui {

namespace {

const char* kNoWindow = "clipboard unavailable: the assistant's window is not running";

// The text is offered as UTF8_STRING byte for byte: GTK's own text helpers
// turn CR LF into LF, and the page must get back what it put there.
void provide(GtkClipboard*, GtkSelectionData* sel, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  gtk_selection_data_set(sel, gdk_atom_intern_static_string("UTF8_STRING"), 8,
                         reinterpret_cast<const guchar*>(text->data()), static_cast<gint>(text->size()));
}

void release(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

Result<std::string> ReadClipboardText() {
  if (!UiThreadRunning()) return Error(kNoWindow);
  std::string text;
  Error e = RunOnUiThread([&] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkSelectionData* sel = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("UTF8_STRING"));
    if (sel) {
      gint len = 0;
      const guchar* data = gtk_selection_data_get_data_with_length(sel, &len);
      if (data && len > 0) text.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      gtk_selection_data_free(sel);
      return;
    }
    // Owners that offer no UTF8_STRING: whatever text target they have.
    if (gchar* t = gtk_clipboard_wait_for_text(cb)) {
      text = t;
      g_free(t);
    }
  });
  if (e) return e;
  return text;
}

Error WriteClipboardText(const std::string& text) {
  if (!UiThreadRunning()) return Error(kNoWindow);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return Error("clipboard text is not valid UTF-8");
  return RunOnUiThread([&] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                              {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0}};
    gtk_clipboard_set_with_data(cb, kTargets, G_N_ELEMENTS(kTargets), provide, release, new std::string(text));
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    gtk_clipboard_store(cb);
  });
}

}  // namespace tessaly::ui
