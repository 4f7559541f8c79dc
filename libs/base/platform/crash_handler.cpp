#include "libs/base/platform/crash_handler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "libs/base/process.h"
#include "libs/base/utf8_text.h"

namespace base::platform {
namespace {

// The handler's deps: the one process-wide record a signal handler can reach.
CrashHandlerDeps* g_deps = nullptr;

// How long the steps may take before the alarm ends the process.
constexpr unsigned kCrashAlarmSeconds = 10;

bool spawn_tool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  // Through the common start: the tool gets nothing but the standard three (a message box stays
  // until it is closed, and were it to hold the dying process's listeners and connections, they
  // would stay open with it), and neither the fault's signal, which is blocked while the
  // handler runs, nor what the crashing thread had blocked: its session could not end it.
  return base::spawn_process(argv, {}, /*inherit_stdio=*/true).has_value();
}

void crash_signal_handler(int signal) {
  ::alarm(kCrashAlarmSeconds);
  crash_steps(signal);
  // The fault stays a fault: the default action ends the process as soon as this handler
  // returns (the signal is blocked until then).
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

CrashFindings crash_findings(const std::vector<std::string>& frames) {
  CrashFindings f;
  for (const std::string& name : frames) {
    const std::string low = base::ascii_lower(name);
    if (name.find("nouveau_pushbuf_kick") != std::string::npos ||
        low.find("nvidia") != std::string::npos ||
        name.find("gdk_window_end_draw_frame") != std::string::npos ||
        name.find("glGetString") != std::string::npos)
      f.software_render = true;
    if (low.find("nvidia") != std::string::npos || low.find("amf") != std::string::npos ||
        low.find("mfx") != std::string::npos || name.find("cuProfilerStop") != std::string::npos)
      f.disable_hwcodec = true;
  }
  if (f.software_render) f.notice = "Always use software rendering will be set.";
  if (f.disable_hwcodec) f.notice = "Perhaps hwcodec causing the crash, disable it first";
  return f;
}

std::vector<std::string> current_stack_frame_names() {
  std::array<void*, 128> addresses{};
  const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) == 0 || !info.dli_sname) continue;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
    names.emplace_back(status == 0 && demangled ? demangled.get() : info.dli_sname);
  }
  return names;
}

base::Result<void> show_system_message(std::string_view text, const ToolStarter& start) {
  const std::string shown(text);
  const std::string title = "Quorvane";
  const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
      {"notify-send", {title, shown}},
      {"zenity", {"--info", "--timeout", "0", "--title", title, "--text", shown}},
      {"kdialog", {"--title", title, "--msgbox", shown}},
      {"xmessage", {"-center", "-timeout", "0", title, shown}},
  };
  for (const auto& [tool, args] : tools)
    if (start ? start(tool, args) : spawn_tool(tool, args)) return {};
  return std::unexpected(base::Error("failed to post system message"));
}

void crash_steps(int signal) {
  const CrashHandlerDeps* deps = g_deps;
  const std::vector<std::string> frames = current_stack_frame_names();
  const CrashFindings found = crash_findings(frames);
  auto log = [&](bool error, const std::string& line) {
    if (deps && deps->log) deps->log(error, line);
  };
  auto set = [&](std::string_view key, std::string_view value) {
    if (deps && deps->set_option) deps->set_option(key, value);
  };
  if (found.software_render) {
    set("allow-always-software-render", "Y");
    log(false, "Always use software rendering will be set.");
  }
  if (found.disable_hwcodec) {
    set("enable-hwcodec", "N");
    log(false, "Perhaps hwcodec causing the crash, disable it first");
  }
  std::string stack;
  for (const std::string& name : frames) {
    if (!stack.empty()) stack += '\n';
    stack += name;
  }
  const std::string head = "Got signal " + std::to_string(signal) + " and exit.";
  log(true, head + " stack:\n" + stack);
  if (!found.notice.empty()) {
    const std::string text = head + found.notice;
    if (deps && deps->show_message)
      (void)deps->show_message(text);
    else
      (void)show_system_message(text);
  }
  if (deps && deps->exit_cleanup) deps->exit_cleanup();
}

void install_crash_handler(CrashHandlerDeps deps) {
  // Loads the unwinder now: its first use allocates, which the handler should not have to do.
  std::array<void*, 2> warm{};
  (void)::backtrace(warm.data(), static_cast<int>(warm.size()));
  static CrashHandlerDeps stored;
  stored = std::move(deps);
  g_deps = &stored;
  static std::vector<char> alt_stack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  (void)::sigaltstack(&ss, nullptr);
  struct sigaction action {};
  action.sa_handler = crash_signal_handler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace base::platform
