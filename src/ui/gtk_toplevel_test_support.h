#pragma once

// The engine's GTK windows as this process holds them, for the tests and benchmarks that run the
// real engine in their own process. Header only: those programs link GTK themselves.

#include <gtk/gtk.h>

#include <string_view>

namespace libquorvane::ui {

// The toplevel window titled `title` (the last such, should there be more); null when none is.
inline GtkWindow* toplevel_titled(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::string_view(t) == title) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

}  // namespace libquorvane::ui
