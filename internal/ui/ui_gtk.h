// What the GTK implementation of ui offers beyond ui.h: the widget behind a
// control, for tests that look inside the window.
#pragma once

#include <gtk/gtk.h>

#include "internal/ui/ui.h"

namespace varnel::ui {

GtkWidget* ControlWidget(Control* c);

}  // namespace varnel::ui
