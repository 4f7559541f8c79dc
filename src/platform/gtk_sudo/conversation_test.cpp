// ctest-label: integration
#include "src/platform/gtk_sudo/conversation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/vqz_common/log/log_filter.h"
#include "libs/vqz_common/log/log_install.h"
#include "src/platform/gtk_sudo/dialog_desktop_test_support.h"
#include "src/platform/gtk_sudo/gtk_sudo.h"
#include "src/platform/linux/active_user.h"
#include "tests/support/fake_commands.h"
#include "tests/support/stub_sudo.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

// GTK and its font libraries keep caches for the life of the role process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libpango\nleak:libcairo.so\nleak:libX11.so\n";
}

namespace libquorvane::platform::gtk_sudo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::kPasswordMarker;

constexpr const char* kRoleEnv = "GTK_SUDO_GUI_TEST_ROLE";
constexpr const char* kRoleLogEnv = "GTK_SUDO_GUI_TEST_LOG";
constexpr const char* kSudoPassword = "sudo-Secret-73Wq";

// Started with kRoleEnv set, this program is the role: it shows its widgets to the test, logs
// to the file kRoleLogEnv names and runs "-gtk-sudo" with the arguments it was given.
class RoleEntry : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kRoleEnv) == nullptr) return;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
    publish_widgets(std::getenv("GTK_SUDO_TEST_WIDGETS"));
    // Every record, debug ones included: what the role logs is part of what is tested.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(std::getenv(kRoleLogEnv));
    auto logger = std::make_shared<spdlog::logger>("role", sink);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    auto filter = vqz_common::log::TargetFilter::parse("trace");
    if (!filter || !vqz_common::log::detail::install(logger, *filter)) std::_Exit(254);
    // The desktop user the role sees, through the cache the root service fills, so that a test
    // run by root can play a desktop user who is not (and no loginctl runs).
    const char* user = std::getenv("GTK_SUDO_TEST_ACTIVE_USER");
    platform::linux::DesktopSession desktop;
    desktop.uid = "1000";
    desktop.username = user != nullptr ? user : "root";
    platform::linux::set_cached_active_user(desktop);
    gtk_sudo_main(std::vector<std::string>(words.begin() + 1, words.end()));
  }
};
const auto* const kRoleEntry = ::testing::AddGlobalTestEnvironment(new RoleEntry);

std::string read_text(const fs::path& path) { return base::read_file(path).value_or(""); }

// Every command line and environment of the machine's processes, looked at until stopped: the
// password must never show up in one. Start it after the role: a fork of this program while the
// sampler allocates may hang the child before its exec (the sanitizer's allocator lock).
class ProcSampler {
 public:
  ProcSampler() : thread_([this] { run(); }) {}
  ~ProcSampler() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& found() const { return found_; }
  int samples() const { return samples_; }

 private:
  void run() {
    while (!done_) {
      for (const char* secret : {kPasswordMarker, kSudoPassword}) {
        if (auto file = test_support::proc_file_showing(secret); !file.empty()) found_ = file;
      }
      ++samples_;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::atomic<bool> done_{false};
  std::string found_;
  int samples_ = 0;
  std::thread thread_;
};

class GraphicalModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = shared_dialog_desktop(why);
    if (desktop_ == nullptr && dialog_desktop_missing()) GTEST_SKIP() << why;
    ASSERT_NE(desktop_, nullptr) << why;
  }
  void TearDown() override {
    if (role_ > 0) {
      ::kill(role_, SIGKILL);
      ::waitpid(role_, nullptr, 0);
    }
  }

  // Starts the role for `command` as seen by the desktop user `active`.
  void start(const std::string& command, const std::string& active,
             const std::string& lang = "C.UTF-8") {
    base::ProcessOptions options;
    options.env = desktop_->env();
    for (auto& [name, value] : home_.env()) options.env[name] = value;
    options.env["PATH"] = fakes_.path_env();
    options.env[kRoleEnv] = "1";
    options.env[kRoleLogEnv] = log_.string();
    options.env["GTK_SUDO_TEST_WIDGETS"] = widgets_.string();
    options.env["GTK_SUDO_TEST_ACTIVE_USER"] = active;
    options.env["LANG"] = lang;
    options.unset_env = {"LC_ALL", "LC_MESSAGES"};
    std::vector<std::string> argv = {"/proc/self/exe", "-gtk-sudo", "gui", command};
    argv[0] = fs::read_symlink("/proc/self/exe").string();
    auto pid = base::spawn_process(argv, options, true);
    ASSERT_TRUE(pid) << pid.error().message();
    role_ = *pid;
  }

  // The password dialog once it is shown: its window and what it shows.
  std::string dialog() {
    auto input = wait_for_widget(widgets_, "password_input");
    EXPECT_TRUE(input) << "no password dialog; the role's log:\n" << log();
    auto window = desktop_->find_window("Quorvane");
    EXPECT_TRUE(window) << window.error().message();
    return window ? *window : "";
  }
  std::map<std::string, ShownWidget> shown() {
    std::map<std::string, ShownWidget> widgets;
    for (auto& w : read_widgets(widgets_)) widgets.emplace(w.name, w);
    return widgets;
  }
  // Types `password` and Enter into the dialog, then waits for the dialog to go.
  // A loaded machine may lose a typed key: the entry's length shows it, and the password is
  // typed again.
  void answer(const std::string& window, const std::string& password) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        ASSERT_TRUE(desktop_->key(window, "ctrl+a"));
      }
      ASSERT_TRUE(desktop_->type(window, password));
      if (entry_length_becomes(password.size())) break;
    }
    ASSERT_TRUE(desktop_->key(window, "Return"));
    // The answered dialog goes. A prompt that follows at once may already show the next dialog,
    // with the same widgets, in a window of its own: the answered window's going is enough.
    const bool went = test_support::wait_until(
        [&] {
          if (!shown().contains("password_input")) return true;
          auto showing = desktop_->find_window("Quorvane", 0ms);
          return !showing || *showing != window;
        },
        30s, 50ms);
    if (!went) ADD_FAILURE() << "the answered password dialog stayed";
  }
  bool entry_length_becomes(size_t length) {
    for (int i = 0; i < 40; ++i) {
      auto widgets = shown();
      if (widgets["password_input"].plain_text == std::to_string(length)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void gone(const std::string& name) {
    for (int i = 0; i < 600; ++i) {
      if (!shown().contains(name)) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << name << " stayed";
  }
  // Closes the dialog with the window manager's binding. A loaded machine may lose the key: it
  // is sent again while the role runs on after it.
  void close_dialog(const std::string& window) {
    ASSERT_TRUE(desktop_->close(window));
    for (int attempt = 1; attempt < 3 && !role_ends_within(10s); ++attempt) {
      (void)desktop_->close(window);
    }
  }
  // Whether the role has ended by then; it is left for exit_code() to reap.
  bool role_ends_within(std::chrono::milliseconds limit) {
    return test_support::wait_until(
        [this] {
          siginfo_t info{};
          const int got =
              ::waitid(P_PID, static_cast<id_t>(role_), &info, WEXITED | WNOHANG | WNOWAIT);
          return got == 0 && info.si_pid == role_;
        },
        limit, 50ms);
  }
  // The role's exit code; killed (and failed) after a minute.
  int exit_code() {
    for (int i = 0; i < 1200; ++i) {
      int status = 0;
      if (::waitpid(role_, &status, WNOHANG) == role_) {
        role_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the role did not end";
    return -1;
  }
  std::string log() const { return read_text(log_); }

  // A sudo that runs `prelude`, then asks once under `stty -echo` and runs the command for the
  // right password; each answer ("right" or "wrong") goes to answers_.
  void custom_sudo(const std::string& prelude) {
    fakes_.add("sudo", test_support::FakeBehaviour::runs(
                           prelude + "; stty -echo; printf '[sudo] password for root: '; " +
                           "IFS= read -r pw; stty echo; printf '\\n'; " +
                           "if [ \"$pw\" = " + test_support::sh_quote(kPasswordMarker) +
                           " ]; then echo right >> " + test_support::sh_quote(answers_.string()) +
                           "; exec \"$1\" -c \"$3\"; fi; echo wrong >> " +
                           test_support::sh_quote(answers_.string()) + "; exit 1"));
  }

  // Neither password in the log, a recorded command line or environment.
  void expect_no_password_anywhere(const test_support::StubSudo& stub) {
    for (const char* secret : {kPasswordMarker, kSudoPassword}) {
      EXPECT_EQ(log().find(secret), std::string::npos) << log();
      for (const char* tool : {"sudo", "su"}) {
        for (auto& call : stub.calls(tool))
          for (auto& word : call) EXPECT_EQ(word.find(secret), std::string::npos) << word;
        for (auto& env : stub.environments(tool))
          for (auto& [name, value] : env)
            EXPECT_EQ((name + "=" + value).find(secret), std::string::npos) << name;
      }
    }
  }

  DialogDesktop* desktop_ = nullptr;
  test_support::TempHome home_;
  test_support::TempDir dir_;
  test_support::FakeCommands fakes_;
  fs::path log_ = dir_.path() / "role.log";
  fs::path widgets_ = dir_.path() / "widgets";
  fs::path ran_ = dir_.path() / "ran";
  fs::path answers_ = dir_.path() / "answers";
  std::string command_ = "echo yes > " + test_support::sh_quote(ran_.string());
  pid_t role_ = -1;
};

TEST_F(GraphicalModeTest, RootAnswersTheFirstPromptInAQuietDialogWithoutUserEdit) {
  test_support::StubSudo stub(fakes_, {.user = "root"});
  start(command_, "root");
  ProcSampler sampler;
  const std::string window = dialog();
  auto widgets = shown();
  EXPECT_FALSE(widgets.contains("edit_button"));
  EXPECT_FALSE(widgets.contains("error_label"));
  EXPECT_EQ(widgets["user_label"].plain_text, "root");
  answer(window, kPasswordMarker);
  EXPECT_EQ(exit_code(), 0) << log();
  sampler.stop();
  EXPECT_EQ(stub.answers("sudo"), std::vector<std::string>{"right"});
  EXPECT_EQ(read_text(ran_), "yes\n");
  EXPECT_TRUE(stub.calls("su").empty());
  EXPECT_EQ(sampler.found(), "");
  EXPECT_GT(sampler.samples(), 0);
  expect_no_password_anywhere(stub);
}

TEST_F(GraphicalModeTest, AnotherUserRunsSuWithOnePasswordTwiceThenSorryTryAgain) {
  test_support::StubSudo stub(fakes_, {.user = "bob", .password = kSudoPassword});
  start(command_, "ann");
  ProcSampler sampler;
  std::string window = dialog();
  auto edit = wait_for_widget(widgets_, "edit_button");
  ASSERT_TRUE(edit);
  ASSERT_TRUE(desktop_->click(window, edit->x, edit->y));
  ASSERT_TRUE(wait_for_widget(widgets_, "user_entry"));
  ASSERT_TRUE(desktop_->key(window, "ctrl+a"));
  ASSERT_TRUE(desktop_->type(window, "bob"));
  ASSERT_TRUE(desktop_->key(window, "Return"));
  gone("user_entry");
  answer(window, kPasswordMarker);

  // su took the password; sudo refused it and asks again.
  window = dialog();
  auto widgets = shown();
  EXPECT_EQ(widgets["error_label"].plain_text, "Sorry, try again.");
  EXPECT_EQ(widgets["error_label"].text,
            "<span font='10' foreground='orange'>Sorry, try again.</span>");
  EXPECT_FALSE(widgets.contains("edit_button"));
  EXPECT_EQ(widgets["user_label"].plain_text, "bob");
  // The last password comes pre-filled: it is replaced.
  ASSERT_TRUE(desktop_->key(window, "ctrl+a"));
  answer(window, kSudoPassword);
  EXPECT_EQ(exit_code(), 0) << log();
  sampler.stop();

  EXPECT_EQ(stub.answers("su"), std::vector<std::string>{"right"});
  EXPECT_EQ(stub.answers("sudo"), (std::vector<std::string>{"wrong", "right"}));
  ASSERT_EQ(stub.calls("su").size(), 1u);
  const auto call = stub.calls("su")[0];
  ASSERT_EQ(call.size(), 4u);
  EXPECT_EQ(call[0], "-");
  EXPECT_EQ(call[1], "bob");
  EXPECT_EQ(call[2], "-c");
  EXPECT_TRUE(call[3].starts_with("sudo -S ")) << call[3];
  EXPECT_EQ(read_text(ran_), "yes\n");
  EXPECT_EQ(sampler.found(), "");
  expect_no_password_anywhere(stub);
}

TEST_F(GraphicalModeTest, ABannerDropsTheInitialPasswordAndTheNextDialogIsQuiet) {
  // The banner arrives on its own: the prompt follows once the conversation has read it (its log
  // says so), or after 30 s.
  custom_sudo("printf 'Authorised use only\\n'; n=0; until grep -q 'clear initial password' " +
              test_support::sh_quote(log_.string()) +
              " || [ $n -ge 600 ]; do sleep 0.05; n=$((n+1)); done");
  start(command_, "ann");
  answer(dialog(), "first guess");
  const std::string window = dialog();
  auto widgets = shown();
  EXPECT_FALSE(widgets.contains("error_label"));
  ASSERT_TRUE(desktop_->key(window, "ctrl+a"));
  answer(window, kPasswordMarker);
  EXPECT_EQ(exit_code(), 0) << log();
  // Only the dialog's password reached sudo.
  EXPECT_EQ(read_text(answers_), "right\n");
  EXPECT_NE(log().find("received not empty line: Authorised use only, clear initial password"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("first guess"), std::string::npos);
}

TEST_F(GraphicalModeTest, APromptWhoseEchoStaysOnIsNotAnswered) {
  custom_sudo("printf 'Password:'; sleep 0.6; printf '\\n'");
  start(command_, "root");
  answer(dialog(), kPasswordMarker);
  EXPECT_EQ(exit_code(), 0) << log();
  // One line reached the terminal: the answer to the second prompt.
  EXPECT_EQ(read_text(answers_), "right\n");
  EXPECT_NE(log().find("get_echo_turn_off timeout"), std::string::npos) << log();
}

TEST_F(GraphicalModeTest, AFailedCommandShowsItsOutputOrEndsWithItsCode) {
  {
    test_support::StubSudo stub(
        fakes_, {.run_command = false, .output = "cp: x: No such file", .exit_code = 1});
    start(command_, "root");
    answer(dialog(), kPasswordMarker);
    std::optional<ShownWidget> message;
    for (int i = 0; i < 600 && !message; ++i) {
      for (auto& w : read_widgets(widgets_))
        if (w.plain_text == "cp: x: No such file") message = w;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(message) << "no error dialog: " << log() << read_text(widgets_);
    const std::string window = desktop_->find_window("Quorvane").value_or("");
    ASSERT_TRUE(desktop_->key(window, "Return"));
    EXPECT_EQ(exit_code(), 255) << log();
    EXPECT_NE(log().find("Error dialog: cp: x: No such file, exit code: -1"), std::string::npos);
  }
  {
    test_support::StubSudo stub(fakes_, {.run_command = false, .exit_code = 1});
    start(command_, "root");
    answer(dialog(), kPasswordMarker);
    EXPECT_EQ(exit_code(), 1) << log();
  }
}

TEST_F(GraphicalModeTest, SudoGivingUpShowsItsFatalLine) {
  test_support::StubSudo stub(fakes_, {.attempts = 1});
  start(command_, "root");
  answer(dialog(), "wrong guess");
  std::optional<ShownWidget> message;
  for (int i = 0; i < 600 && !message; ++i) {
    for (auto& w : read_widgets(widgets_))
      if (w.plain_text == "sudo: 1 incorrect password attempts") message = w;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(message) << "no error dialog: " << log();
  const std::string window = desktop_->find_window("Quorvane").value_or("");
  ASSERT_TRUE(desktop_->key(window, "Return"));
  EXPECT_EQ(exit_code(), 255) << log();
  EXPECT_EQ(stub.answers("sudo"), std::vector<std::string>{"wrong"});
  EXPECT_EQ(read_text(ran_), "");
}

TEST_F(GraphicalModeTest, CancelAndWindowCloseEndTheRun) {
  {
    // The first dialog, in German.
    test_support::StubSudo stub(fakes_);
    start(command_, "ann", "de_DE.UTF-8");
    const std::string window = dialog();
    auto widgets = shown();
    EXPECT_EQ(widgets["heading_label"].plain_text, "Authentifizierung erforderlich");
    EXPECT_EQ(widgets["password_input"].text, "Passwort");
    EXPECT_EQ(widgets["cancel_button"].text, "Abbrechen");
    EXPECT_EQ(widgets["authenticate_button"].text, "Authentifizieren");
    auto cancel = wait_for_widget(widgets_, "cancel_button");
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(desktop_->click(window, cancel->x, cancel->y));
    EXPECT_EQ(exit_code(), 255);
    EXPECT_NE(log().find("User canceled"), std::string::npos);
    EXPECT_TRUE(stub.calls("sudo").empty());
  }
  {
    // A prompt's dialog closed by the window manager stops sudo, which waits for a password.
    test_support::StubSudo stub(fakes_);
    start(command_, "root");
    const std::string window = dialog();
    close_dialog(window);
    EXPECT_EQ(exit_code(), 255) << log();
    EXPECT_NE(log().find("User canceled"), std::string::npos);
    EXPECT_EQ(read_text(ran_), "");
  }
}

TEST(OutputLineTest, Classification) {
  struct Case {
    std::string text;
    std::string last;
    OutputLine kind;
  };
  const Case cases[] = {
      {"[sudo] password for ann:", "[sudo] password for ann:", OutputLine::kPrompt},
      {"Sorry, try again.\r\n[sudo] password for ann: ", "[sudo] password for ann:",
       OutputLine::kPrompt},
      {"sudo: 3 incorrect password attempts", "sudo: 3 incorrect password attempts",
       OutputLine::kFatal},
      {"su: Authentication failure", "su: Authentication failure", OutputLine::kFatal},
      {"sudo: Authentication failed, try again.", "sudo: Authentication failed, try again.",
       OutputLine::kPlain},
      {"line one\r\n  ", "", OutputLine::kPlain},
      {"copied:\nall done", "all done", OutputLine::kPlain},
      {"", "", OutputLine::kPlain},
      {":", ":", OutputLine::kPrompt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_output_line(c.text), c.last) << c.text;
    EXPECT_EQ(classify_output_line(last_output_line(c.text)), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace libquorvane::platform::gtk_sudo
