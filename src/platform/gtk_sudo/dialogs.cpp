#include "src/platform/gtk_sudo/dialogs.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "src/ui_interface/translations.h"

namespace libquorvane::platform::gtk_sudo {
namespace {

constexpr const char* kTarget = "libquorvane::platform::gtk_sudo";

// What the password dialog's handlers touch. Each pointer is a weak one: GTK empties it when the
// widget goes, and a handler then does nothing.
struct DialogWidgets {
  GtkWidget* dialog = nullptr;
  GtkWidget* user_label = nullptr;
  GtkWidget* edit_button = nullptr;
  GtkWidget* user_entry = nullptr;
  GtkWidget* password_input = nullptr;
  GtkWidget* cancel = nullptr;
  GtkWidget* authenticate = nullptr;

  GtkWidget** all[7] = {&dialog,         &user_label, &edit_button, &user_entry,
                        &password_input, &cancel,     &authenticate};

  void watch() {
    for (GtkWidget** slot : all) {
      g_object_add_weak_pointer(G_OBJECT(*slot), reinterpret_cast<gpointer*>(slot));
    }
  }
  void unwatch() {
    for (GtkWidget** slot : all) {
      if (*slot != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(*slot), reinterpret_cast<gpointer*>(slot));
        *slot = nullptr;
      }
    }
  }
};

// The widget, or null after GLib's debug message naming it.
GtkWidget* upgrade(GtkWidget* widget, const char* name) {
  if (widget == nullptr) g_debug("Failed to upgrade %s", name);
  return widget;
}

// Leaves editing: the typed name goes to the label, which comes back with its edit button.
bool end_user_edit(DialogWidgets& w) {
  GtkWidget* label = upgrade(w.user_label, "user_label");
  GtkWidget* edit = upgrade(w.edit_button, "edit_button");
  GtkWidget* entry = upgrade(w.user_entry, "user_entry");
  if (label == nullptr || edit == nullptr || entry == nullptr) return false;
  gtk_label_set_text(GTK_LABEL(label), gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_hide(entry);
  gtk_widget_show(label);
  gtk_widget_show(edit);
  return true;
}

void on_edit_clicked(GtkButton*, gpointer data) {
  auto& w = *static_cast<DialogWidgets*>(data);
  GtkWidget* label = upgrade(w.user_label, "user_label");
  GtkWidget* edit = upgrade(w.edit_button, "edit_button");
  GtkWidget* entry = upgrade(w.user_entry, "user_entry");
  if (label == nullptr || edit == nullptr || entry == nullptr) return;
  gtk_entry_set_text(GTK_ENTRY(entry), gtk_label_get_text(GTK_LABEL(label)));
  gtk_widget_hide(label);
  gtk_widget_hide(edit);
  gtk_widget_show(entry);
  gtk_widget_grab_focus(entry);
}

void on_user_entry_activate(GtkEntry*, gpointer data) {
  auto& w = *static_cast<DialogWidgets*>(data);
  if (!end_user_edit(w)) return;
  if (GtkWidget* password = upgrade(w.password_input, "password_input")) {
    gtk_widget_grab_focus(password);
  }
}

gboolean on_user_entry_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  end_user_edit(*static_cast<DialogWidgets*>(data));
  return FALSE;  // the entry's own handling goes on
}

void respond(DialogWidgets& w, int response) {
  if (GtkWidget* dialog = upgrade(w.dialog, "dialog")) {
    gtk_dialog_response(GTK_DIALOG(dialog), response);
  }
}

void on_password_activate(GtkEntry*, gpointer data) {
  respond(*static_cast<DialogWidgets*>(data), GTK_RESPONSE_OK);
}
void on_cancel_clicked(GtkButton*, gpointer data) {
  respond(*static_cast<DialogWidgets*>(data), GTK_RESPONSE_CANCEL);
}
void on_authenticate_clicked(GtkButton*, gpointer data) {
  respond(*static_cast<DialogWidgets*>(data), GTK_RESPONSE_OK);
}

GtkWidget* named(GtkWidget* widget, const char* name) {
  gtk_widget_set_name(widget, name);
  return widget;
}

// The error text as the markup of an orange line; the text is escaped, so that output of sudo
// holding "<" or "&" shows as it is instead of breaking (or styling) the label.
std::string error_markup(const std::string& error) {
  gchar* escaped = g_markup_escape_text(error.c_str(), -1);
  std::string markup = std::string("<span font='10' foreground='orange'>") + escaped + "</span>";
  g_free(escaped);
  return markup;
}

}  // namespace

void forget_text(std::string& secret) {
  secret.resize(secret.capacity());
  vqz_common::config::wipe(secret);
  secret.clear();
}

std::optional<PasswordAnswer> password_dialog(const ui_interface::Translator& translator,
                                              const std::string& user,
                                              const std::string& last_password,
                                              const std::string& error, bool edit_user) {
  const std::string title = vqz_common::config::app_name();
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_set_size_request(dialog, 400, -1);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_set_spacing(GTK_BOX(content), 10);
  gtk_container_set_border_width(GTK_CONTAINER(content), 10);

  GtkWidget* heading = named(gtk_label_new(translator.translate("Authentication Required").c_str()),
                             "heading_label");
  gtk_widget_set_margin_top(heading, 10);
  gtk_box_pack_start(GTK_BOX(content), heading, FALSE, FALSE, 0);

  GtkWidget* avatar = gtk_image_new_from_icon_name("avatar-default-symbolic", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_margin_top(avatar, 10);
  gtk_box_pack_start(GTK_BOX(content), avatar, FALSE, FALSE, 0);

  GtkWidget* user_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
  gtk_widget_set_halign(user_row, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(user_row, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(user_row, TRUE);
  GtkWidget* user_label = named(gtk_label_new(user.c_str()), "user_label");
  GtkWidget* edit_button = named(gtk_button_new(), "edit_button");
  gtk_button_set_relief(GTK_BUTTON(edit_button), GTK_RELIEF_NONE);
  gtk_button_set_image(
      GTK_BUTTON(edit_button),
      gtk_image_new_from_icon_name("document-edit-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_can_focus(edit_button, FALSE);
  GtkWidget* user_entry = named(gtk_entry_new(), "user_entry");
  gtk_entry_set_alignment(GTK_ENTRY(user_entry), 0.5);
  gtk_widget_set_size_request(user_entry, 100, -1);
  gtk_box_pack_start(GTK_BOX(user_row), user_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(user_row), edit_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(user_row), user_entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), user_row, FALSE, FALSE, 0);

  GtkWidget* password_input = named(gtk_entry_new(), "password_input");
  gtk_entry_set_visibility(GTK_ENTRY(password_input), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password_input), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_placeholder_text(GTK_ENTRY(password_input),
                                 translator.translate("Password").c_str());
  gtk_widget_set_margin_top(password_input, 20);
  gtk_widget_set_margin_start(password_input, 30);
  gtk_widget_set_margin_end(password_input, 30);
  gtk_entry_set_activates_default(GTK_ENTRY(password_input), TRUE);
  gtk_entry_set_text(GTK_ENTRY(password_input), last_password.c_str());
  gtk_entry_set_alignment(GTK_ENTRY(password_input), 0.5);
  gtk_box_pack_start(GTK_BOX(content), password_input, FALSE, FALSE, 0);

  if (!error.empty()) {
    GtkWidget* error_label = named(gtk_label_new(nullptr), "error_label");
    gtk_label_set_markup(GTK_LABEL(error_label), error_markup(error).c_str());
    gtk_label_set_selectable(GTK_LABEL(error_label), TRUE);
    gtk_box_pack_start(GTK_BOX(content), error_label, FALSE, FALSE, 0);
  }

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_hexpand(buttons, TRUE);
  gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
  gtk_widget_set_margin_top(buttons, 10);
  GtkWidget* cancel =
      named(gtk_button_new_with_label(translator.translate("Cancel").c_str()), "cancel_button");
  gtk_widget_set_hexpand(cancel, TRUE);
  GtkWidget* authenticate =
      named(gtk_button_new_with_label(translator.translate("Authenticate").c_str()),
            "authenticate_button");
  gtk_widget_set_hexpand(authenticate, TRUE);
  gtk_box_pack_start(GTK_BOX(buttons), cancel, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), authenticate, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), buttons, FALSE, FALSE, 0);

  DialogWidgets widgets;
  widgets.dialog = dialog;
  widgets.user_label = user_label;
  widgets.edit_button = edit_button;
  widgets.user_entry = user_entry;
  widgets.password_input = password_input;
  widgets.cancel = cancel;
  widgets.authenticate = authenticate;
  widgets.watch();

  g_signal_connect(edit_button, "clicked", G_CALLBACK(on_edit_clicked), &widgets);
  g_signal_connect(user_entry, "activate", G_CALLBACK(on_user_entry_activate), &widgets);
  g_signal_connect(user_entry, "focus-out-event", G_CALLBACK(on_user_entry_focus_out), &widgets);
  g_signal_connect(password_input, "activate", G_CALLBACK(on_password_activate), &widgets);
  g_signal_connect(cancel, "clicked", G_CALLBACK(on_cancel_clicked), &widgets);
  g_signal_connect(authenticate, "clicked", G_CALLBACK(on_authenticate_clicked), &widgets);

  gtk_widget_show_all(dialog);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_widget_grab_focus(password_input);
  gtk_widget_hide(user_entry);
  if (!edit_user) gtk_widget_hide(edit_button);
  gtk_window_resize(GTK_WINDOW(dialog), 1, 1);

  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::optional<PasswordAnswer> answer;
  // A dialog destroyed while it ran (its X window gone) took its widgets along: that answers
  // nothing, and none of them may be touched.
  if (widgets.dialog == nullptr) {
    widgets.unwatch();
    return answer;
  }
  gtk_widget_hide(dialog);
  if (response == GTK_RESPONSE_OK) {
    const bool editing = gtk_widget_get_visible(user_entry);
    answer.emplace();
    answer->user = editing ? gtk_entry_get_text(GTK_ENTRY(user_entry))
                           : gtk_label_get_text(GTK_LABEL(user_label));
    answer->password = gtk_entry_get_text(GTK_ENTRY(password_input));
  }
  // GTK's entry buffer overwrites the text it lets go of, so the password stays only in the
  // answer.
  gtk_entry_set_text(GTK_ENTRY(password_input), "");

  // No handler may run on `widgets` once this returns, even for a widget something else keeps.
  for (GtkWidget** slot : widgets.all) {
    if (*slot != nullptr) g_signal_handlers_disconnect_by_data(*slot, &widgets);
  }
  gtk_widget_destroy(dialog);
  widgets.unwatch();
  return answer;
}

void error_dialog_and_exit(const std::string& message, int exit_code) {
  LOG_ERROR(kTarget, "Error dialog: {}, exit code: {}", message, exit_code);
  const std::string title = vqz_common::config::app_name();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", "Error");
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // The worker thread may still run; nothing of this process needs its destructors.
  std::_Exit(exit_code);
}

}  // namespace libquorvane::platform::gtk_sudo
