/*
 * Decodes the PNG icons embedded in the executable into pixbufs, which SetDefaultAppIcon installs
 * as GTK's default window icon list.
 */
#include "ui/app_icon.h"

#include "host/embedded_files.h"

namespace tessaly::ui {

namespace {

constexpr const char* kIconFiles[] = {"16.png", "32.png", "48.png", "64.png", "128.png"};

GdkPixbuf* decode(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // The loader is closed even after a failed write, and a pixbuf is used only when both the write
  // and the close succeed.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns its pixbuf, so an extra reference keeps the pixbuf alive once the loader is
  // released.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

GList* LoadAppIcons() {
  GList* icons = nullptr;
  for (const char* file : kIconFiles) {
    const auto* entry = host::FindEmbedded("icons", file);
    if (!entry) continue;
    if (GdkPixbuf* p = decode(entry->data)) icons = g_list_append(icons, p);
  }
  return icons;
}

void SetDefaultAppIcon() {
  GList* icons = LoadAppIcons();
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace tessaly::ui
