#pragma once
// Window layouts: GtkBuilder files of the embedded set "layouts", drawn at
// design size (144 pixels per inch) and scaled here to GTK's 96.
#include <string>

typedef struct _GtkBuilder GtkBuilder;
typedef struct _GtkWidget GtkWidget;

namespace tessaly::ui {

inline constexpr double kDesignPpi = 144.0;

// A builder holding the objects of the layout file `name` ("main.ui");
// nullptr when the layout is missing or broken (logged).
GtkBuilder* LoadLayout(const std::string& name);

// Design pixels to GTK pixels.
int FromDesign(int designPixels);

// Installs the style sheet of the layouts once (font heights by class).
void InstallLayoutStyles();

// The object `id` of the builder as a widget (nullptr when absent).
GtkWidget* LayoutWidget(GtkBuilder* builder, const char* id);

}  // namespace tessaly::ui
