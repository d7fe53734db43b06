/*
 * Loads GtkBuilder layouts from the embedded "layouts" set and converts their design pixels to GTK
 * pixels. It also installs the layouts' style sheet on the default screen once, and gives typed
 * access to a builder's widgets.
 */
#include "ui/layout.h"

#include <gtk/gtk.h>

#include "core/logger.h"
#include "host/embedded_files.h"

namespace tessaly::ui {

// The caller owns the returned builder. The embedded bytes are passed with their size, so they
// need no terminating NUL.
GtkBuilder* LoadLayout(const std::string& name) {
  const host::EmbeddedEntry* e = host::FindEmbedded("layouts", name);
  if (!e) {
    logLine("layout missing", name);
    return nullptr;
  }
  GtkBuilder* b = gtk_builder_new();
  GError* err = nullptr;
  if (!gtk_builder_add_from_string(b, e->data.data(), static_cast<gsize>(e->data.size()), &err)) {
    logLine("layout broken", name, err ? err->message : "");
    if (err) g_error_free(err);
    g_object_unref(b);
    return nullptr;
  }
  return b;
}

// Truncates: 800 design pixels give 800*96/144 = 533.33, so 533.
int FromDesign(int designPixels) { return static_cast<int>(designPixels * 96.0 / kDesignPpi); }

void InstallLayoutStyles() {
  static bool done = false;
  // A static flag makes later calls do nothing.
  if (done) return;
  done = true;
  // Font heights are design pixels at 144 per inch; as points they follow
  // the desktop's font DPI the way the design intends (40 px = 20 pt).
  const char* css =
      ".font-40 { font-size: 20pt; }\n"
      ".font-36 { font-size: 18pt; }\n"
      ".progress-label { font-family: \"Microsoft YaHei UI\", \"WenQuanYi Micro Hei\", sans-serif;"
      " font-size: 12pt; color: black; }\n"
      "progressbar trough, progressbar progress { min-height: 36px; }\n";
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps its own reference to the provider after it is added.
  g_object_unref(p);
}

GtkWidget* LayoutWidget(GtkBuilder* builder, const char* id) {
  GObject* o = builder ? gtk_builder_get_object(builder, id) : nullptr;
  // An id that names a non-widget object yields nullptr, the same as a missing id.
  return o && GTK_IS_WIDGET(o) ? GTK_WIDGET(o) : nullptr;
}

}  // namespace tessaly::ui
