// The privileged command role ("-gtk-sudo cmd") and the service switch ("--install-service",
// "--uninstall-service") of the real program against the real sudo and systemd of a container
// (SystemdContainer): the program runs inside as the user ann on a pseudo-terminal of this test,
// which types her password where sudo asks for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_file.h"
#include "src/common/startup/custom_client.h"
#include "tests/support/stub_sudo.h"
#include "tests/support/systemd_container.h"

namespace {

using namespace std::chrono_literals;
using test_support::kPasswordMarker;
using test_support::SystemdContainer;

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kRightPassword = kPasswordMarker;
const std::string kWrongPassword = std::string(kPasswordMarker) + "-wrong";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t seen = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
  return seen;
}

// The real program inside the container as ann, its standard streams on a pseudo-terminal of
// this process: what it writes is kept, what the test types goes to its input.
class PtyProgram {
 public:
  // `before` comes between the user switch and the program (e.g. env and dbus-run-session).
  PtyProgram(const SystemdContainer& box, const std::vector<std::string>& args,
             const std::vector<std::string>& before = {}) {
    std::vector<std::string> argv{"/usr/bin/nsenter",
                                  "-t",
                                  std::to_string(box.leader()),
                                  "-a",
                                  "env",
                                  "-i",
                                  "--",
                                  std::string("PATH=") + kPath,
                                  "LANG=C.UTF-8",
                                  "TERM=xterm",
                                  "QUORVANE_LOG=debug"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
    }
    argv.insert(argv.end(), {"runuser", "-u", "ann", "--"});
    argv.insert(argv.end(), before.begin(), before.end());
    argv.push_back(PELVANTOR_EXE_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> words;
    for (auto& word : argv) words.push_back(word.data());
    words.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execv(words[0], words.data());
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;
  ~PtyProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads what is there; true while the terminal may still give more.
  bool pump(std::chrono::milliseconds wait = 20ms) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return !eof_;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        screen_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // EIO: every process holding the terminal has ended.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) eof_ = true;
      return !eof_;
    }
  }
  // Waits (sampling /proc for the password meanwhile) until `text` was written `count` times.
  bool wait_for(const std::string& text, std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (count_of(screen_, text) < count) {
      sample();
      if (!pump() || std::chrono::steady_clock::now() > deadline)
        return count_of(screen_, text) >= count;
    }
    return true;
  }
  void type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The program's exit code once it has ended (reading its output to the end); -1 after 90 s.
  int exit_code() {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      sample();
      pump();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    while (pump(0ms)) {
    }
    if (!status_) return -1;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  const std::string& screen() const { return screen_; }
  // The /proc file that showed the password while the program ran; "" when none did.
  const std::string& password_seen_in_proc() const { return seen_in_proc_; }

 private:
  void sample() {
    if (seen_in_proc_.empty()) seen_in_proc_ = test_support::proc_file_showing(kPasswordMarker);
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  bool eof_ = false;
  std::string seen_in_proc_;
  std::optional<int> status_;
};

// xdotool of this machine on an X display inside the container: its network namespace is
// joined, where the display's abstract socket is; `input` goes to its standard input.
base::Result<base::ProcessOutput> xdotool(const SystemdContainer& box,
                                          const std::vector<std::string>& args,
                                          const std::optional<std::string>& input = {}) {
  std::vector<std::string> argv{"nsenter",    "-t",     std::to_string(box.leader()), "-n", "env",
                                "DISPLAY=:5", "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.stdin_data = input;
  options.timeout = 60s;
  return base::run_process(argv, options);
}

// What one attempt of `program` answers to sudo: the right password, or three wrong ones (sudo's
// number of tries), each refused with "Sorry, try again." but the last.
void answer_sudo(PtyProgram& program, bool right) {
  if (right) {
    ASSERT_TRUE(program.wait_for("[sudo] password for ann:")) << program.screen();
    program.type(kRightPassword);
    return;
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(program.wait_for("[sudo] password for ann:", attempt)) << program.screen();
    program.type(kWrongPassword);
    if (attempt < 3) {
      ASSERT_TRUE(program.wait_for("Sorry, try again.", attempt)) << program.screen();
    }
  }
}

class ServiceContainerTest : public test_support::BootedContainerTest {
 protected:
  void SetUp() override {
    BootedContainerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(box_->add_user("ann", kRightPassword, "ann ALL=(ALL:ALL) ALL"));
    // Each attempt asks for the password: sudo's remembered success would let a later role pass
    // without one.
    write_in_box("/etc/sudoers.d/zz-no-timestamp", "Defaults timestamp_timeout=0\n");
    ASSERT_TRUE(box_->run({"chmod", "0440", "/etc/sudoers.d/zz-no-timestamp"}));
  }

  // Where the password could have been kept: the program's logs (ann's and root's), the
  // journal (sudo records each command there) and what the terminal showed.
  void expect_password_nowhere(const PtyProgram& program) {
    EXPECT_EQ(program.screen().find(kPasswordMarker), std::string::npos) << program.screen();
    EXPECT_EQ(program.password_seen_in_proc(), "");
    const std::string logs = in_box({"sh", "-c",
                                     "cat /home/ann/.local/share/logs/*/*.log "
                                     "/home/ann/.local/share/logs/*/*/*.log "
                                     "/root/.local/share/logs/*/*.log 2>/dev/null; true"});
    EXPECT_NE(logs.find("waitpid status"), std::string::npos) << "no log of the role: " << logs;
    EXPECT_EQ(logs.find(kPasswordMarker), std::string::npos) << logs;
    const std::string journal = in_box({"journalctl", "--no-pager", "-o", "cat"});
    EXPECT_EQ(journal.find(kPasswordMarker), std::string::npos);
  }
};

TEST_F(ServiceContainerTest, TerminalModeRunsTheCommandAsRootWithTheRightPasswordOnly) {
  {
    PtyProgram role(*box_, {"-gtk-sudo", "cmd", "id -u > /tmp/who; echo ran-as-root"});
    ASSERT_TRUE(role.started());
    answer_sudo(role, true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(role.exit_code(), 0) << role.screen();
    EXPECT_NE(role.screen().find("ran-as-root"), std::string::npos) << role.screen();
    EXPECT_EQ(in_box({"cat", "/tmp/who"}), "0\n");
    expect_password_nowhere(role);
  }
  {
    PtyProgram role(*box_, {"-gtk-sudo", "cmd", "touch /tmp/wrongly-ran"});
    ASSERT_TRUE(role.started());
    answer_sudo(role, false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(role.exit_code(), 1) << role.screen();
    EXPECT_NE(role.screen().find("incorrect password attempts"), std::string::npos)
        << role.screen();
    EXPECT_EQ(in_box({"sh", "-c", "test -e /tmp/wrongly-ran && echo ran"}), "");
    expect_password_nowhere(role);
  }
  // sudo recorded the command it ran as the shell's words joined by one blank.
  const std::string journal = in_box({"journalctl", "--no-pager", "-o", "cat"});
  EXPECT_NE(journal.find("COMMAND=/bin/sh -c 'id -u > /tmp/who; echo ran-as-root'"),
            std::string::npos)
      << journal;
}

// The role's graphical conversation on an X server inside the container (Xvfb of the tree, no
// window manager), typed into by this machine's xdotool.
class GraphicalRoleTest : public ServiceContainerTest {
 protected:
  void SetUp() override {
    if (!base::find_executable("xdotool")) GTEST_SKIP() << "xdotool is missing";
    ServiceContainerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // No access control: the display is reachable only inside the container.
    auto xvfb = box_->start_process(
        "root", "",
        {"/usr/bin/Xvfb", ":5", "-ac", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    for (int i = 0;
         i < 300 && !in_box({"sh", "-c", "test -S /tmp/.X11-unix/X5 && echo up"}).starts_with("up");
         ++i)
      std::this_thread::sleep_for(100ms);
    auto ready = xdotool(*box_, {"getdisplaygeometry"});
    ASSERT_TRUE(ready && ready->success()) << (ready ? ready->err : ready.error().message());
  }

  PtyProgram role(const std::string& command) {
    return PtyProgram(*box_, {"-gtk-sudo", "gui", command},
                      {"env", "DISPLAY=:5", "dbus-run-session", "--"});
  }

  // The role's dialog (titled with the application's name), once shown.
  std::string dialog() {
    auto found = xdotool(*box_, {"search", "--sync", "--onlyvisible", "--name",
                                 std::string("^") + libquorvane::common::kAppName + "$"});
    EXPECT_TRUE(found && found->success()) << (found ? found->err : found.error().message());
    std::istringstream ids(found ? found->out : "");
    std::string id;
    ids >> id;
    return id;
  }
  // Types `text` (on xdotool's standard input, never its command line) and Return into the
  // dialog.
  void answer(const std::string& text) {
    const std::string window = dialog();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(xdotool(*box_, {"windowfocus", "--sync", window}));
    if (!text.empty()) {
      auto typed = xdotool(*box_, {"type", "--delay", "20", "--file", "-"}, text);
      ASSERT_TRUE(typed && typed->success());
    }
    ASSERT_TRUE(xdotool(*box_, {"key", "Return"}));
    // The answered dialog goes before the role shows another.
    for (int i = 0; i < 600; ++i) {
      auto shown = xdotool(*box_, {"search", "--onlyvisible", "--name",
                                   std::string("^") + libquorvane::common::kAppName + "$"});
      if (!shown || !shown->success()) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the dialog stayed";
  }
};

TEST_F(GraphicalRoleTest, TheDialogGivesRealSudoTheRightPasswordAndShowsItGivingUpOnWrongOnes) {
  {
    PtyProgram program = role("id -u > /tmp/who");
    ASSERT_TRUE(program.started());
    answer(kRightPassword);
    EXPECT_EQ(program.exit_code(), 0) << program.screen();
    EXPECT_EQ(in_box({"cat", "/tmp/who"}), "0\n");
    expect_password_nowhere(program);
  }
  {
    PtyProgram program = role("touch /tmp/wrongly-ran");
    ASSERT_TRUE(program.started());
    // Each refusal brings the dialog back with "Sorry, try again.".
    for (int attempt = 0; attempt < 3; ++attempt) answer(kWrongPassword);
    // sudo's last line in the error dialog, which Return closes.
    answer("");
    EXPECT_EQ(program.exit_code(), 255) << program.screen();
    EXPECT_EQ(in_box({"sh", "-c", "test -e /tmp/wrongly-ran && echo ran"}), "");
    const std::string logs =
        in_box({"sh", "-c", "cat /home/ann/.local/share/logs/*/*.log 2>/dev/null; true"});
    // What sudo wrote is logged (at debug level), the password kept out.
    EXPECT_NE(logs.find("read from child"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Sorry, try again."), std::string::npos) << logs;
    EXPECT_NE(logs.find("incorrect password attempts"), std::string::npos) << logs;
    expect_password_nowhere(program);
  }
}

class ServiceSwitchTest : public ServiceContainerTest {
 protected:
  void SetUp() override {
    ServiceContainerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The unit a package would have installed; its program is harmless.
    write_in_box("/etc/systemd/system/pelvantor.service",
                 "[Unit]\nDescription=pelvantor test unit\n[Service]\nExecStart=/bin/sleep "
                 "infinity\n[Install]\nWantedBy=multi-user.target\n");
    ASSERT_TRUE(box_->run({"systemctl", "daemon-reload"}));
    // ann's configuration with an ID and a key pair, and an option record whose "stop-service"
    // neither operation writes, so that the test sees which one did.
    std::string secret, public_key;
    for (int i = 0; i < 64; ++i) secret += "    " + std::to_string(i + 1) + ",\n";
    for (int i = 0; i < 32; ++i) public_key += "    " + std::to_string(200 + i) + ",\n";
    ASSERT_TRUE(box_->run({"runuser", "-u", "ann", "--", "mkdir", "-p", ann_dir()}));
    write_in_box(ann_dir() + "/" + file_name(""), "id = '123456789'\nkey_pair = [\n[\n" + secret +
                                                      "],\n[\n" + public_key + "],\n]\n");
    write_in_box(ann_dir() + "/" + file_name("2"), "[options]\nstop-service = 'N'\n");
    ASSERT_TRUE(box_->run({"chown", "-R", "ann:ann", "/home/ann/.config"}));
    // Root has no configuration folder yet: the service has never run on this machine.
  }

  static std::string folder() {
    return ".config/" + vqz_common::config::config_folder_name(libquorvane::common::kAppName);
  }
  static std::string ann_dir() { return "/home/ann/" + folder(); }
  static std::string root_dir() { return "/root/" + folder(); }
  static std::string file_name(const std::string& suffix) {
    return vqz_common::config::config_file_name(libquorvane::common::kAppName, suffix);
  }

  // ann's "stop-service" as her option record holds it ("" when not set).
  std::string stop_service() {
    auto record =
        vqz_common::config::Config2::from_toml(in_box({"cat", ann_dir() + "/" + file_name("2")}));
    EXPECT_TRUE(record);
    if (!record) return "<unreadable>";
    auto it = record->options.find("stop-service");
    return it == record->options.end() ? "" : it->second;
  }
  std::string unit_state() {
    return in_box({"systemctl", "is-enabled", "pelvantor"}) +
           in_box({"systemctl", "is-active", "pelvantor"});
  }

  // The program with `option` as ann, answering sudo; its exit code.
  int switch_service(const std::string& option, bool right_password) {
    PtyProgram program(*box_, {option});
    EXPECT_TRUE(program.started());
    answer_sudo(program, right_password);
    if (HasFatalFailure()) return -1;
    const int code = program.exit_code();
    EXPECT_NE(code, -1) << program.screen();
    expect_password_nowhere(program);
    return code;
  }
};

TEST_F(ServiceSwitchTest, InstallThroughRealSudoStartsTheUnitAndRemovalStopsIt) {
  // Refused: nothing changes, and the option says the service is meant to be stopped again.
  EXPECT_EQ(switch_service("--install-service", false), 0);
  EXPECT_EQ(unit_state(), "disabled\ninactive\n");
  EXPECT_EQ(stop_service(), "Y");
  EXPECT_EQ(in_box({"sh", "-c", "ls -A \"$0\" 2>/dev/null || echo none", root_dir()}), "none\n");

  EXPECT_EQ(switch_service("--install-service", true), 0);
  EXPECT_EQ(unit_state(), "enabled\nactive\n");
  EXPECT_EQ(stop_service(), "");
  // The service got ann's two records, the ID and key pair with them, in a folder of root's alone
  // that the install made (the service had never run).
  EXPECT_EQ(in_box({"stat", "-c", "%a %U", root_dir()}), "700 root\n");
  for (const std::string suffix : {"", "2"}) {
    const std::string name = file_name(suffix);
    const std::string copied = in_box({"cat", root_dir() + "/" + name});
    EXPECT_EQ(copied, in_box({"cat", ann_dir() + "/" + name})) << name;
    if (suffix.empty()) {
      auto record = vqz_common::config::Config::from_toml(copied);
      ASSERT_TRUE(record) << copied;
      EXPECT_FALSE(record->is_empty()) << copied;
    }
  }

  // A refused removal leaves the unit on, and the option says it is meant to run.
  ASSERT_TRUE(box_->run({"runuser", "-u", "ann", "--", "sed", "-i", "$a stop-service = 'N'",
                         ann_dir() + "/" + file_name("2")}));
  ASSERT_EQ(stop_service(), "N");
  EXPECT_EQ(switch_service("--uninstall-service", false), 0);
  EXPECT_EQ(unit_state(), "enabled\nactive\n");
  EXPECT_EQ(stop_service(), "");

  // The removal ends the program with 0 once the unit is off.
  EXPECT_EQ(switch_service("--uninstall-service", true), 0);
  EXPECT_EQ(unit_state(), "disabled\ninactive\n");
  EXPECT_EQ(stop_service(), "Y");
}

}  // namespace
