// ctest-label: integration
#include "src/platform/gtk_sudo/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <thread>

#include "src/platform/gtk_sudo/dialog_desktop_test_support.h"
#include "src/ui_interface/translations.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

// Last: Xlib's macros (None, Status) would break the headers above.
#include <gdk/gdkx.h>

// GTK, its font and drawing libraries keep caches for the life of the process; our code is still
// checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libpango\nleak:libcairo.so\nleak:libX11.so\n";
}

namespace libquorvane::platform::gtk_sudo {
namespace {

class Language final : public ui_interface::TranslationInputs {
 public:
  explicit Language(std::string code) : code_(std::move(code)) {}
  std::string lang_option() override { return code_; }
  std::string app_name() override { return "Quorvane"; }
  std::optional<std::string> environment(const char*) override { return std::nullopt; }

 private:
  std::string code_;
};

// Ends a dialog whose hands failed, from the main loop it runs in.
gboolean close_all_windows(gpointer) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it != nullptr; it = it->next) gtk_window_close(GTK_WINDOW(it->data));
  g_list_free(tops);
  return G_SOURCE_REMOVE;
}

// GTK's complaints about calls on widgets that are gone (the dialog's own code touching a
// destroyed dialog shows as these).
std::atomic<int> gtk_criticals{0};
void count_critical(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  ++gtk_criticals;
  g_printerr("Gtk-CRITICAL %s\n", message);
}

// One display for the whole program: GTK opens it once.
class PasswordDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = shared_dialog_desktop(why_);
    if (desktop_ == nullptr) return;
    env_ = new test_support::ScopedEnv(desktop_->env());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    publish_widgets(widgets_file());
    g_log_set_handler("Gtk", G_LOG_LEVEL_CRITICAL, count_critical, nullptr);
  }
  static void TearDownTestSuite() { delete env_; }
  void SetUp() override {
    if (desktop_ == nullptr && dialog_desktop_missing()) GTEST_SKIP() << why_;
    ASSERT_NE(desktop_, nullptr) << why_;
  }

  static std::filesystem::path widgets_file() {
    static test_support::TempDir dir;
    return dir.path() / "widgets";
  }

  // Runs the dialog on this thread while `hands` act on it from another; a failing hand closes
  // the dialog so the test ends.
  std::optional<PasswordAnswer> run(const std::string& user, const std::string& last,
                                    const std::string& error, bool edit_user,
                                    const std::function<std::string(const std::string&)>& hands,
                                    const std::string& language = "en") {
    Language inputs(language);
    ui_interface::Translator translator(inputs);
    std::filesystem::remove(widgets_file());
    std::string failure;
    std::atomic<bool> ended{false};
    std::thread helper([&] {
      auto window = desktop_->find_window("Quorvane");
      if (!window) {
        failure = window.error().message();
        g_idle_add(close_all_windows, nullptr);
        return;
      }
      // On a loaded machine an act can be lost (a close sent before the window manager took the
      // window): act again while the dialog stays, then give up and close it, never hang.
      for (int attempt = 0; attempt < 3 && failure.empty(); ++attempt) {
        failure = hands(*window);
        test_support::wait_until([&] { return !failure.empty() || ended; },
                                 std::chrono::seconds(10), std::chrono::milliseconds(50));
        if (ended) return;
      }
      if (failure.empty()) failure = "the dialog stayed open";
      g_idle_add(close_all_windows, nullptr);
    });
    auto answer = password_dialog(translator, user, last, error, edit_user);
    ended = true;
    helper.join();
    EXPECT_EQ(failure, "");
    return answer;
  }

  static std::optional<ShownWidget> widget(const std::string& name) {
    return wait_for_widget(widgets_file(), name);
  }
  static bool shown(const std::string& name) {
    for (auto& w : read_widgets(widgets_file()))
      if (w.name == name) return true;
    return false;
  }
  static std::string click(const std::string& window, const std::string& name) {
    auto target = widget(name);
    if (!target) return name + " is not shown";
    auto clicked = desktop_->click(window, target->x, target->y);
    return clicked ? "" : clicked.error().message();
  }
  static std::string type(const std::string& window, const std::string& text) {
    auto typed = desktop_->type(window, text);
    return typed ? "" : typed.error().message();
  }
  static std::string key(const std::string& window, const std::string& name) {
    auto pressed = desktop_->key(window, name);
    return pressed ? "" : pressed.error().message();
  }

  static inline std::string why_;
  static inline DialogDesktop* desktop_ = nullptr;
  static inline test_support::ScopedEnv* env_ = nullptr;
};

TEST_F(PasswordDialogTest, WithoutEditUserTheGivenNameComesBackAndEnterAnswers) {
  bool edit_shown = true;
  std::string error_label;
  auto answer = run("ann", "", "", false, [&](const std::string& window) {
    if (!widget("password_input")) return std::string("no password entry");
    edit_shown = shown("edit_button");
    error_label = shown("error_label") ? "shown" : "";
    if (auto e = type(window, "secret 1"); !e.empty()) return e;
    return key(window, "Return");
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->user, "ann");
  EXPECT_EQ(answer->password, "secret 1");
  EXPECT_FALSE(edit_shown);
  EXPECT_EQ(error_label, "");
}

TEST_F(PasswordDialogTest, TheLastPasswordIsPrefilled) {
  auto answer = run("ann", "before", "", false, [&](const std::string& window) {
    if (auto e = click(window, "authenticate_button"); !e.empty()) return e;
    return std::string();
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->password, "before");
}

TEST_F(PasswordDialogTest, AnEditedNameShowsInTheLabelAndTheFocusMovesToThePassword) {
  std::string label;
  auto answer = run("ann", "", "", true, [&](const std::string& window) {
    if (auto e = click(window, "edit_button"); !e.empty()) return e;
    if (!widget("user_entry")) return std::string("the user entry did not open");
    // The entry starts with the label's name.
    if (auto e = key(window, "ctrl+a"); !e.empty()) return e;
    if (auto e = type(window, "bob"); !e.empty()) return e;
    if (auto e = key(window, "Return"); !e.empty()) return e;
    // The publisher may take a while to see the state the hands just made.
    if (!test_support::wait_until([] { return !shown("user_entry"); }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(50)))
      return std::string("the user entry stayed open");
    if (auto shown_label = widget("user_label")) label = shown_label->text;
    if (auto e = type(window, "pw"); !e.empty()) return e;
    return key(window, "Return");
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(label, "bob");
  EXPECT_EQ(answer->user, "bob");
  EXPECT_EQ(answer->password, "pw");
}

TEST_F(PasswordDialogTest, AuthenticateWhileEditingTakesTheNameFromTheEntry) {
  auto answer = run("ann", "pw", "", true, [&](const std::string& window) {
    if (auto e = click(window, "edit_button"); !e.empty()) return e;
    if (!widget("user_entry")) return std::string("the user entry did not open");
    if (auto e = type(window, "x"); !e.empty()) return e;
    return click(window, "authenticate_button");
  });
  ASSERT_TRUE(answer);
  // The entry opens with the name selected, so typing replaced it. Clicking moved the focus out
  // of the entry, which folds it back into the label: either way the typed name is the answer's.
  EXPECT_EQ(answer->user, "x");
}

TEST_F(PasswordDialogTest, TheErrorShowsOrangeAndEscaped) {
  for (const std::string text : {"Sorry, try again.", "sudo: <b>x</b> & 'y'"}) {
    ShownWidget label;
    auto answer = run("ann", "", text, false, [&](const std::string& window) {
      auto shown_label = widget("error_label");
      if (!shown_label) return std::string("no error label");
      label = *shown_label;
      return click(window, "cancel_button");
    });
    EXPECT_FALSE(answer);
    EXPECT_TRUE(label.text.starts_with("<span font='10' foreground='orange'>")) << label.text;
    EXPECT_EQ(label.plain_text, text);
  }
}

TEST_F(PasswordDialogTest, CancelWindowCloseAndAVanishedWindowGiveNothing) {
  EXPECT_FALSE(run("ann", "typed", "", false,
                   [&](const std::string& window) { return click(window, "cancel_button"); }));
  EXPECT_FALSE(run("ann", "typed", "", false, [&](const std::string& window) {
    if (!widget("password_input")) return std::string("no password entry");
    auto closed = desktop_->close(window);
    return closed ? "" : closed.error().message();
  }));
  // The X window destroyed under GTK takes the dialog's widgets with it.
  gtk_criticals = 0;
  // GTK's requests on the vanished window fail; GDK would end the program for that.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  EXPECT_FALSE(run("ann", "typed", "", false, [&](const std::string& window) {
    if (!widget("password_input")) return std::string("no password entry");
    auto destroyed = desktop_->destroy(window);
    return destroyed ? "" : destroyed.error().message();
  }));
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  EXPECT_EQ(gtk_criticals, 0);
}

TEST_F(PasswordDialogTest, GermanLabels) {
  std::map<std::string, std::string> texts;
  auto answer = run(
      "ann", "", "", false,
      [&](const std::string& window) {
        if (!widget("password_input")) return std::string("no password entry");
        for (auto& w : read_widgets(widgets_file())) texts[w.name] = w.text;
        return click(window, "cancel_button");
      },
      "de");
  EXPECT_FALSE(answer);
  EXPECT_EQ(texts["heading_label"], "Authentifizierung erforderlich");
  EXPECT_EQ(texts["password_input"], "Passwort");
  EXPECT_EQ(texts["cancel_button"], "Abbrechen");
  EXPECT_EQ(texts["authenticate_button"], "Authentifizieren");
}

}  // namespace
}  // namespace libquorvane::platform::gtk_sudo
