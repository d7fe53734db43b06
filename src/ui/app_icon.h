#pragma once
// The assistant's icon, rendered at build time in the sizes a desktop asks
// for (16 to 128 px) and embedded in the executable.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

namespace tessaly::ui {

// One pixbuf per embedded size, smallest first; the caller owns the list and
// its pixbufs (g_list_free_full with g_object_unref). Sizes that fail to
// decode are left out.
GList* LoadAppIcons();

// Makes the icon the default of every window created from now on.
void SetDefaultAppIcon();

}  // namespace tessaly::ui
