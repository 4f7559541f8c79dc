#pragma once

// The two GTK dialogs of the privileged command role: the password dialog (optionally letting the
// user type another user name) and the error dialog that ends the process. Both are modal and run
// on the GTK main thread.

#include <optional>
#include <string>

namespace libquorvane::ui_interface {
class Translator;
}

namespace libquorvane::platform::gtk_sudo {

// Overwrites every byte the text's buffer holds (the short-string buffer included) and empties
// it: a password is gone from memory once it has been used.
void forget_text(std::string& secret);

// A confirmed dialog. The password's bytes are wiped wherever an answer ends or is moved from.
struct PasswordAnswer {
  std::string user;
  std::string password;

  PasswordAnswer() = default;
  PasswordAnswer(std::string user_name, std::string typed)
      : user(std::move(user_name)), password(std::move(typed)) {}
  PasswordAnswer(PasswordAnswer&& other) noexcept
      : user(std::move(other.user)), password(std::move(other.password)) {
    forget_text(other.password);
  }
  PasswordAnswer& operator=(PasswordAnswer&& other) noexcept {
    user = std::move(other.user);
    forget_text(password);
    password = std::move(other.password);
    forget_text(other.password);
    return *this;
  }
  PasswordAnswer(const PasswordAnswer&) = delete;
  PasswordAnswer& operator=(const PasswordAnswer&) = delete;
  ~PasswordAnswer() { forget_text(password); }
};

// Asks for the password of `user` with `last_password` pre-filled; `error` (when not empty) is
// shown in orange under the entry; `edit_user` offers changing the user name. Nothing when the
// dialog is dismissed in any way but OK. The password entry is emptied before the dialog goes.
// The widgets carry their roles as names ("user_label", "edit_button", "user_entry",
// "password_input", "cancel_button", "authenticate_button").
std::optional<PasswordAnswer> password_dialog(const ui_interface::Translator& translator,
                                              const std::string& user,
                                              const std::string& last_password,
                                              const std::string& error, bool edit_user);

// Shows `message` as plain text in a modal error dialog, then ends the process with `exit_code`.
[[noreturn]] void error_dialog_and_exit(const std::string& message, int exit_code);

}  // namespace libquorvane::platform::gtk_sudo
