/*
 * Reports a fatal error on standard error first, then, where a GTK window can open, in a modal
 * dialog that blocks until the user dismisses it.
 */
#include <gtk/gtk.h>

#include <cstdio>

#include "platform/platform.h"
#include "shell/shell.h"
#include "shell/window.h"

namespace shell {

void ShowFatalMessage(const std::string& text) {
  // Standard error always: it is what a console, a service log or a
  // terminal shows.
  std::fprintf(stderr, "Tessle Hearth Miner cannot go on: %s\n", text.c_str());
  std::fflush(stderr);
  const bool webAsked = platform::GetEnv("HRM_UI").value_or("") == "web";
  auto set = [](const char* name) {
    auto value = platform::GetEnv(name);
    return value && !value->empty();
  };
  // Tested left to right, so InitWindowSystem is not called when the web mode was asked for or
  // both display variables are unset or empty.
  if (webAsked || !(set("DISPLAY") || set("WAYLAND_DISPLAY")) || !InitWindowSystem()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Tessle Hearth Miner cannot go on");
  // The "%s" keeps a percent sign in the text from being read as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tessle Hearth Miner");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace shell
