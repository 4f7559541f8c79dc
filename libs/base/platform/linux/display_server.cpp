#include "libs/base/platform/linux/display_server.h"

#include <cstdlib>

#include "libs/base/utf8_text.h"

namespace base::platform::linux {
namespace {

using base::utf8_char_at;
using base::Utf8Char;

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Without trailing White_Space.
std::string trim_end(std::string s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!white_space(utf8_char_at(s, start).cp)) break;
    s.resize(start);
  }
  return s;
}

std::string remove_all(std::string s, std::string_view what) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
  return s;
}

// The pieces between single blanks, empty ones kept.
std::size_t blank_piece_count(std::string_view line) {
  std::size_t n = 1;
  for (char c : line) n += c == ' ';
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (end < text.size() || !line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The tokens at `positions`, "" for each past the end.
std::vector<std::string> values_at(const std::vector<std::string>& tokens,
                                   const std::vector<std::size_t>& positions) {
  std::vector<std::string> out;
  for (std::size_t p : positions) out.push_back(p < tokens.size() ? tokens[p] : "");
  return out;
}

bool greeter(const std::vector<std::string>& tokens) {
  return tokens.size() > 2 && (tokens[2] == "gdm" || tokens[2] == "sddm");
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    const std::size_t n = c.length;
    if (white_space(c.cp)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(text.substr(i, n));
    }
    i += n;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

LoginSessions::LoginSessions(CommandRunner& runner, EnvironmentLookup env,
                             std::function<bool(const std::string&)> exists)
    : runner_(runner), env_(std::move(env)), exists_(std::move(exists)) {}

const std::string& LoginSessions::loginctl_path() {
  std::call_once(loginctl_once_,
                 [&] { loginctl_ = find_command_path("loginctl", runner_, exists_); });
  return loginctl_;
}

const std::string& LoginSessions::shell_path() {
  std::call_once(shell_once_, [&] { shell_ = find_command_path("sh", runner_, exists_); });
  return shell_;
}

std::optional<std::string> LoginSessions::env_text(std::string_view name) const {
  auto value = env_ ? env_(name) : std::nullopt;
  if (!value || !utf8_valid(*value)) return std::nullopt;
  return value;
}

Result<CommandOutput> LoginSessions::run_loginctl(const std::vector<std::string>& args) {
  const std::string& path = loginctl_path();
  if (env_text("FLATPAK_ID")) {
    // loginctl and its arguments as separate words: one joined text would name no program.
    std::vector<std::string> host{"--host", path};
    host.insert(host.end(), args.begin(), args.end());
    if (auto done = runner_.run("flatpak-spawn", host)) return done;
  }
  return runner_.run(path, args);
}

Result<std::string> LoginSessions::run_shell_command(const std::string& command) {
  auto done = runner_.run(shell_path(), {"-c", command});
  if (!done) return std::unexpected(done.error());
  return utf8_lossy(done->out);
}

bool LoginSessions::is_session_active(const std::string& session) {
  auto done = run_loginctl({"show-session", "-p", "State", session});
  return done && utf8_lossy(done->out).find("active") != std::string::npos;
}

std::string LoginSessions::display_server_of_type_query(const Result<CommandOutput>& done) const {
  if (done) {
    const std::string kind = trim_end(remove_all(utf8_lossy(done->out), "Type="));
    if (!kind.empty() && kind != "tty" && kind != "unspecified") return kind;
  }
  if (auto kind = env_text("XDG_SESSION_TYPE"); kind && !kind->empty()) return *kind;
  return "x11";
}

std::string LoginSessions::get_display_server_of_session(const std::string& session) {
  return display_server_of_type_query(run_loginctl({"show-session", "-p", "Type", session}));
}

std::optional<std::string> LoginSessions::answered_display_server_of_session(
    const std::string& session) {
  auto done = run_loginctl({"show-session", "-p", "Type", session});
  if (!done || done->status != 0) return std::nullopt;
  return display_server_of_type_query(done);
}

std::vector<std::string> LoginSessions::select_seat0_session(bool ignore_greeter_on_wayland,
                                                             bool& answered) {
  std::vector<std::string> lines;
  auto listed = run_loginctl();
  if (listed) lines = lines_of(utf8_lossy(listed->out));
  if (!listed || listed->status != 0) answered = false;
  // The tests both passes share: a session line of an active session.
  auto candidate = [&](const std::string& line, bool need_seat0) -> std::vector<std::string> {
    if (line.find("sessions") != std::string::npos) return {};
    if (blank_piece_count(line) < 4) return {};
    if (need_seat0 && line.find("seat0") == std::string::npos) return {};
    auto tokens = split_unicode_whitespace(line);
    if (tokens.empty() || !is_session_active(tokens[0])) return {};
    return tokens;
  };
  std::vector<std::string> selected;
  for (const std::string& line : lines) {
    auto tokens = candidate(line, true);
    if (tokens.empty()) continue;
    if (ignore_greeter_on_wayland && greeter(tokens) &&
        get_display_server_of_session(tokens[0]) == "wayland")
      continue;
    selected = std::move(tokens);
    break;
  }
  if (selected.empty()) {
    for (const std::string& line : lines) {
      auto tokens = candidate(line, false);
      if (tokens.empty()) continue;
      const std::string kind = get_display_server_of_session(tokens[0]);
      if (ignore_greeter_on_wayland && greeter(tokens) && kind == "wayland") continue;
      if (kind == "tty" || kind == "unspecified") continue;
      selected = std::move(tokens);
      break;
    }
  }
  return selected;
}

std::vector<std::string> LoginSessions::get_seat0_session_values(
    const std::vector<std::size_t>& positions, bool ignore_greeter_on_wayland) {
  bool answered = true;
  return values_at(select_seat0_session(ignore_greeter_on_wayland, answered), positions);
}

std::optional<std::vector<std::string>> LoginSessions::answered_seat0_session_values(
    const std::vector<std::size_t>& positions, bool ignore_greeter_on_wayland) {
  bool answered = true;
  auto selected = select_seat0_session(ignore_greeter_on_wayland, answered);
  if (selected.empty() && !answered) return std::nullopt;
  return values_at(selected, positions);
}

std::string LoginSessions::detect_display_server() {
  if (auto forced = env_text("QUORVANE_FORCED_DISPLAY_SERVER")) return *forced;
  if (!run_loginctl()) return "x11";
  if (const std::string id = get_seat0_session_values({0}, true)[0]; !id.empty())
    return get_display_server_of_session(id);
  if (auto id = env_text("XDG_SESSION_ID"); id && !id->empty())
    return get_display_server_of_session(*id);
  if (auto own = run_shell_command("cat /proc/self/sessionid");
      own && !own->empty() && *own != "4294967295")
    return get_display_server_of_session(*own);
  if (auto kind = env_text("XDG_SESSION_TYPE")) return *kind;
  return "x11";
}

std::string detect_display_server() {
  LoginSessions sessions(system_command_runner());
  return sessions.detect_display_server();
}

bool DisplayServerCache::is_x11() {
  std::call_once(once_, [this] { x11_ = detect_() != "wayland"; });
  return x11_;
}

bool is_x11() {
  static DisplayServerCache cache([] { return detect_display_server(); });
  return cache.is_x11();
}

}  // namespace base::platform::linux
