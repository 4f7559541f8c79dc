#include "src/platform/gtk_sudo/conversation.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/platform/gtk_sudo/child.h"
#include "src/platform/linux/active_user.h"
#include "src/ui_interface/translations.h"

namespace libquorvane::platform::gtk_sudo {
namespace {

constexpr const char* kTarget = "libquorvane::platform::gtk_sudo";
constexpr const char* kRetryNotice = "sudo: Authentication failed, try again.";
constexpr const char* kSorry = "Sorry, try again.";

using Sender = vqz_common::runtime::ChannelSender<SudoMessage>;
using Receiver = vqz_common::runtime::ChannelReceiver<SudoMessage>;
using namespace std::chrono_literals;

// A channel between two threads: no asynchronous task waits on it, so it needs no doorbell.
struct ThreadChannel {
  Sender sender;
  Receiver receiver;
};
ThreadChannel make_thread_channel() {
  auto state = std::make_shared<vqz_common::runtime::ChannelState<SudoMessage>>(nullptr);
  return {Sender(state), Receiver(state)};
}

// Text behind a mutex, held only for a copy or an update.
class SharedText {
 public:
  explicit SharedText(std::string text = {}) : text_(std::move(text)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ = text;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

void forget(std::string& secret) { forget_text(secret); }
void forget(std::optional<std::string>& secret) {
  if (secret) forget(*secret);
  secret.reset();
}

std::string system_error(int error) { return errno_text(error); }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Every occurrence of `secret` in `text` replaced, so output that happens to hold the password
// reaches neither a log nor a dialog.
void redact(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    at += 3;
  }
}

// The exit code the process ends with for a child's wait status.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool send(const Sender& to_ui, SudoMessage message) {
  if (to_ui.send(std::move(message))) return true;
  LOG_ERROR(kTarget, "Channel error: {}", "the interface is gone");
  return false;
}

// Writes the password and a line feed to the pty; the copy made for the write is wiped.
base::Result<void> type_password(int master, const std::string& password) {
  std::string line = password + "\n";
  size_t done = 0;
  int error = 0;
  while (done < line.size()) {
    const ssize_t put = ::write(master, line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (put <= 0) {
      error = put < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(put);
  }
  forget(line);
  if (error != 0) return std::unexpected(base::Error(system_error(error)));
  return {};
}

// The parent side of the pty: reads what the child prints and answers its password prompts.
class Conversation {
 public:
  Conversation(int master, pid_t child, bool has_target_user, std::optional<std::string> initial,
               const Sender& to_ui, Receiver& from_ui)
      : master_(master),
        child_(child),
        has_target_user_(has_target_user),
        initial_(std::move(initial)),
        quiet_prompt_(!initial_),
        to_ui_(to_ui),
        from_ui_(from_ui) {}
  ~Conversation() { forget(initial_); }

  base::Result<void> run() {
    if (::fcntl(master_, F_SETFL, O_NONBLOCK) != 0) {
      const std::string error = "fcntl error: " + system_error(errno);
      if (!to_ui_.send(ErrorDialog{error})) {
        return std::unexpected(base::Error("Channel error: the interface is gone"));
      }
      return std::unexpected(base::Error(error));
    }
    relay();
    // The child may have been reaped already when it was stopped: the wait says so.
    auto status = wait_sudo_child(child_);
    LOG_INFO(kTarget, "waitpid status: {}",
             status ? wait_status_text(*status) : "error " + status.error().message());
    const int code = status ? exit_code_of(*status) : -1;
    SudoMessage report = Exit{code};
    if (code != 0 && !saved_output_.empty()) report = ErrorDialog{saved_output_};
    if (!send(to_ui_, std::move(report))) std::_Exit(code);
    ::close(master_);
    return {};
  }

 private:
  void relay() {
    char buffer[1024];
    for (;;) {
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (got < 0) {
        // EIO once the child has closed its side.
        LOG_DEBUG(kTarget, "Read error: {}", system_error(errno));
        return;
      }
      if (got == 0) {
        LOG_INFO(kTarget, "read from child: EOF");
        return;
      }
      std::string text(trim(base::utf8_lossy(std::string_view(buffer, static_cast<size_t>(got)))));
      if (initial_) redact(text, *initial_);
      // What sudo prints may say more about the machine than the info log should.
      LOG_DEBUG(kTarget, "read from child: {}", text);
      const std::string last(last_output_line(text));
      switch (classify_output_line(last)) {
        case OutputLine::kFatal:
          if (!send(to_ui_, ErrorDialog{last})) stop_sudo_child(child_);
          saved_output_.clear();
          return;
        case OutputLine::kPlain:
          saved_output_ = text;
          if (!last.empty() && initial_) {
            LOG_ERROR(kTarget, "received not empty line: {}, clear initial password", last);
            forget(initial_);
            quiet_prompt_ = true;
          }
          continue;
        case OutputLine::kPrompt:
          if (!answer_prompt()) return;
          continue;
      }
    }
  }

  // False when the conversation is over.
  bool answer_prompt() {
    saved_output_.clear();
    auto echo_off = get_echo_turn_off(master_);
    if (!echo_off) {
      LOG_ERROR(kTarget, "get_echo_turn_off error: {}", echo_off.error().message());
      return true;
    }
    if (!*echo_off) {
      LOG_WARN(kTarget, "get_echo_turn_off timeout");
      return true;
    }
    LOG_DEBUG(kTarget, "get_echo_turn_off ok");

    if (initial_) {
      if (!write_password(*initial_)) return false;
      // The su form asks twice for the one password: su's prompt, then sudo's.
      if (has_target_user_ && !initial_used_once_) {
        initial_used_once_ = true;
      } else {
        forget(initial_);
      }
      return true;
    }

    if (!send(to_ui_, PasswordPrompt{quiet_prompt_ ? "" : kSorry, false})) {
      stop_sudo_child(child_);
      return false;
    }
    auto reply = from_ui_.receive_blocking();
    if (reply && std::holds_alternative<PasswordAnswer>(*reply)) {
      auto& answer = std::get<PasswordAnswer>(*reply);
      const bool written = write_password(answer.password);
      forget(answer.password);
      if (!written) return false;
      quiet_prompt_ = false;
      return true;
    }
    if (reply && std::holds_alternative<Cancelled>(*reply)) {
      LOG_INFO(kTarget, "User canceled");
    } else {
      LOG_ERROR(kTarget, "Unexpected message");
    }
    // The child would otherwise wait for a password nobody types, and the final wait with it.
    stop_sudo_child(child_);
    return false;
  }

  bool write_password(const std::string& password) {
    auto written = type_password(master_, password);
    if (written) return true;
    (void)send(to_ui_, ErrorDialog{"Failed to send password: " + written.error().message()});
    stop_sudo_child(child_);
    return false;
  }

  const int master_;
  const pid_t child_;
  const bool has_target_user_;
  std::optional<std::string> initial_;
  bool initial_used_once_ = false;
  bool quiet_prompt_;
  std::string saved_output_;
  const Sender& to_ui_;
  Receiver& from_ui_;
};

void gui_sudo_worker(const std::vector<std::string>& command_words, Sender to_ui, Receiver from_ui,
                     SharedText& user_name) {
  const std::string active = platform::linux::get_active_username();
  std::optional<std::string> initial;
  if (active != "root") {
    if (!send(to_ui, PasswordPrompt{"", true})) std::_Exit(-1);
    auto reply = from_ui.receive_blocking();
    if (reply && std::holds_alternative<PasswordAnswer>(*reply)) {
      auto& answer = std::get<PasswordAnswer>(*reply);
      user_name.set(answer.user);
      initial = answer.password;
      forget(answer.password);
    } else if (reply && std::holds_alternative<Cancelled>(*reply)) {
      LOG_INFO(kTarget, "User canceled");
      std::_Exit(-1);
    } else {
      LOG_ERROR(kTarget, "Unexpected message");
      std::_Exit(-1);
    }
  }
  const std::string user = user_name.get();
  std::optional<std::string> su_user;
  if (user != active) su_user = user;

  auto child = start_sudo_child(su_user, command_words);
  if (!child) {
    if (!send(to_ui, ErrorDialog{"Forkpty error: " + child.error().message()})) std::_Exit(-1);
    return;
  }
  const int master = child->master;
  Conversation conversation(master, child->pid, su_user.has_value(), std::move(initial), to_ui,
                            from_ui);
  forget(initial);
  if (auto done = conversation.run(); !done) {
    LOG_ERROR(kTarget, "Parent error: {}", done.error().message());
    stop_sudo_child(child->pid);
    std::_Exit(-1);
  }
}

// The interface's side: lives as long as the process.
struct Interface {
  const ui_interface::Translator& translator;
  SharedText& user_name;
  std::mutex receiver_mutex;
  Receiver from_worker;
  std::mutex sender_mutex;
  Sender to_worker;
  std::string last_password;
  // The worker's side, handed to it when the interface is up.
  std::vector<std::string> command_words;
  Sender worker_sender;
  Receiver worker_receiver;
};

gboolean password_prompt_timer(gpointer data) {
  auto& ui = *static_cast<Interface*>(data);
  std::optional<SudoMessage> message;
  {
    std::lock_guard lock(ui.receiver_mutex);
    message = ui.from_worker.try_receive();
  }
  if (!message) return G_SOURCE_CONTINUE;
  if (auto* prompt = std::get_if<PasswordPrompt>(&*message)) {
    auto answer = password_dialog(ui.translator, ui.user_name.get(), ui.last_password,
                                  prompt->error, prompt->edit_user);
    SudoMessage reply = Cancelled{};
    if (answer) {
      forget(ui.last_password);
      ui.last_password = answer->password;
      reply = std::move(*answer);
    }
    bool sent = false;
    {
      std::lock_guard lock(ui.sender_mutex);
      sent = ui.to_worker.send(std::move(reply));
    }
    if (!sent) error_dialog_and_exit("Channel error: the worker is gone", -1);
  } else if (auto* error = std::get_if<ErrorDialog>(&*message)) {
    error_dialog_and_exit(error->text, -1);
  } else if (auto* exit = std::get_if<Exit>(&*message)) {
    LOG_INFO(kTarget, "Exit code: {}", exit->code);
    std::_Exit(exit->code);
  }
  return G_SOURCE_CONTINUE;
}

void on_activate(GtkApplication*, gpointer data) {
  auto& ui = *static_cast<Interface*>(data);
  if (!ui.worker_sender) return;  // activated once already
  g_timeout_add(50, password_prompt_timer, data);
  // The worker starts once GTK is set up and its thread idles in the main loop: the pty child is
  // forked from this threaded process, and a fork while another thread is busy allocating (as
  // GTK's start is) may leave the child holding an allocator lock it never gets.
  std::thread worker(gui_sudo_worker, ui.command_words, std::move(ui.worker_sender),
                     std::move(ui.worker_receiver), std::ref(ui.user_name));
  worker.detach();
}

}  // namespace

std::string_view last_output_line(std::string_view text) {
  const size_t newline = text.rfind('\n');
  if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
  return trim(text);
}

OutputLine classify_output_line(std::string_view last_line) {
  if ((last_line.starts_with("sudo:") || last_line.starts_with("su:")) &&
      last_line != kRetryNotice) {
    return OutputLine::kFatal;
  }
  if (!last_line.empty() && last_line.ends_with(':')) return OutputLine::kPrompt;
  return OutputLine::kPlain;
}

base::Result<bool> get_echo_turn_off(int pty_master) {
  for (int test = 0; test < 10; ++test) {
    termios attributes{};
    if (::tcgetattr(pty_master, &attributes) != 0) {
      return std::unexpected(base::Error(system_error(errno)));
    }
    if ((attributes.c_lflag & ECHO) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void run_graphical_mode(const std::vector<std::string>& command_words) {
  ui_interface::ProcessTranslationInputs language;
  const ui_interface::Translator translator(language);
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS);
  ThreadChannel to_ui = make_thread_channel();
  ThreadChannel from_ui = make_thread_channel();
  SharedText user_name(platform::linux::get_active_username());

  Interface ui{translator,
               user_name,
               {},
               std::move(to_ui.receiver),
               {},
               std::move(from_ui.sender),
               {},
               command_words,
               std::move(to_ui.sender),
               std::move(from_ui.receiver)};
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &ui);

  g_application_hold(G_APPLICATION(app));
  g_application_run(G_APPLICATION(app), 0, nullptr);
  LOG_DEBUG(kTarget, "exit from gtk::Application::run_with_args");
  std::_Exit(-1);
}

}  // namespace libquorvane::platform::gtk_sudo
