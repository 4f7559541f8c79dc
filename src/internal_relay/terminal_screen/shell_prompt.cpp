/*
 * Finds out which shell's prompt a terminal line starts with and splits the line into shell,
 * directory part and typed command; it also tidies blocks of such lines. parse_shell_prompt tries
 * its shapes in a fixed order and the first that fits wins, so the order matters. Its results are
 * views into the caller's line, which must outlive them. drop_trailing_bare_prompt builds on that
 * parser, while input_echoed compares texts after normalised has evened out their white space.
 */
#include "src/internal_relay/terminal_screen/shell_prompt.h"

#include <algorithm>

namespace libquorvane::internal_relay {
namespace {

constexpr std::string_view kPowerShell = "PowerShell";
constexpr std::string_view kCommandPrompt = "Eingabeaufforderung";
constexpr std::string_view kBash = "bash";
constexpr std::string_view kZsh = "zsh";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A user or host name: not empty, ASCII letters, digits, ".", "_" and "-" only.
bool is_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// The first of the two separators in `text`, as a position.
std::size_t find_either(std::string_view text, std::string_view first, std::string_view second) {
  // The whole text is searched for `first` before `second` is tried, so `first` wins even when it
  // stands later: "/etc# echo $ x" is split at the dollar sign, not at the hash.
  const std::size_t at = text.find(first);
  return at != std::string_view::npos ? at : text.find(second);
}

bool ends_with_either(std::string_view text, std::string_view a, std::string_view b) {
  return text.ends_with(a) || text.ends_with(b);
}

std::optional<ShellPrompt> bash_user_at_host(std::string_view line) {
  const std::size_t at = line.find('@');
  if (at == std::string_view::npos || !is_name(line.substr(0, at))) return std::nullopt;
  const std::size_t colon = line.find(':', at + 1);
  if (colon == std::string_view::npos || !is_name(line.substr(at + 1, colon - at - 1)))
    return std::nullopt;
  const std::string_view after = line.substr(colon + 1);
  const std::size_t sep = find_either(after, "$ ", "# ");
  if (sep != std::string_view::npos)
    return ShellPrompt{kBash, after.substr(0, sep), trim(after.substr(sep + 2))};
  // With no blank after it, the sign must be the line's last character: "user@host:~$" gives "~"
  // and an empty command.
  if (!after.empty() && ends_with_either(line, "$", "#"))
    return ShellPrompt{kBash, after.substr(0, after.size() - 1), {}};
  return std::nullopt;
}

std::optional<ShellPrompt> zsh(std::string_view line, std::size_t space) {
  const std::string_view head = line.substr(0, space);
  const std::size_t at = head.find('@');
  if (at == std::string_view::npos || !is_name(head.substr(0, at)) || !is_name(head.substr(at + 1)))
    return std::nullopt;
  const std::string_view rest = line.substr(space + 1);
  const std::size_t sep = find_either(rest, " % ", " # ");
  if (sep != std::string_view::npos)
    return ShellPrompt{kZsh, rest.substr(0, sep), trim(rest.substr(sep + 3))};
  // The size check matters for "user@host %": the line ends in " %", but that space is the one
  // already cut off, so `rest` is just "%" and size() - 2 would wrap.
  if (rest.size() >= 2 && ends_with_either(line, " %", " #"))
    return ShellPrompt{kZsh, rest.substr(0, rest.size() - 2), {}};
  return std::nullopt;
}

// host:directory user$
std::optional<ShellPrompt> bash_host_first(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_name(line.substr(0, colon))) return std::nullopt;
  const std::string_view rest = line.substr(colon + 1);
  std::string_view part, command;
  const std::size_t sep = find_either(rest, "$ ", "# ");
  if (sep != std::string_view::npos) {
    part = rest.substr(0, sep);
    command = trim(rest.substr(sep + 2));
  } else if (!rest.empty() && ends_with_either(line, "$", "#")) {
    part = rest.substr(0, rest.size() - 1);
  } else {
    return std::nullopt;
  }
  const std::size_t last_space = part.rfind(' ');
  // The user name is what follows the last space, so "~ us er" gives directory "~ us" and user
  // "er". An empty `part` has no space and stops at the first test, before front() is called. A
  // directory that is empty or starts with a space is refused.
  if (last_space == std::string_view::npos || last_space == 0 || part.front() == ' ' ||
      !is_name(part.substr(last_space + 1)))
    return std::nullopt;
  return ShellPrompt{kBash, part.substr(0, last_space), command};
}

}  // namespace

std::optional<ShellPrompt> parse_shell_prompt(std::string_view line) {
  if (line.size() > 2 && line.starts_with("PS ")) {
    const std::string_view rest = line.substr(3);
    const std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    return ShellPrompt{kPowerShell, rest.substr(0, gt), trim(rest.substr(gt + 1))};
  }
  // Has to be tried before the host:directory shape, because a lone letter such as "C" also passes
  // as a host name. Without a '>' the line is given up at once.
  if (line.size() > 2 && is_ascii_letter(line[0]) && line[1] == ':' && line[2] == '\\') {
    const std::size_t gt = line.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    return ShellPrompt{kCommandPrompt, line.substr(0, gt), trim(line.substr(gt + 1))};
  }
  if (auto found = bash_user_at_host(line)) return found;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (auto found = zsh(line, space)) return found;
  return bash_host_first(line);
}

void tidy_blank_lines(std::vector<std::string>& lines) {
  // std::unique keeps the first line of each run. As runs are then one line long, a single erase
  // at the front is enough further down.
  const auto end = std::unique(lines.begin(), lines.end(),
                               [](const auto& a, const auto& b) { return a.empty() && b.empty(); });
  lines.erase(end, lines.end());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
}

bool drop_trailing_bare_prompt(std::vector<std::string>& lines) {
  while (!lines.empty()) {
    // Empty lines passed on the way are removed even when the result is false. The loop ends at
    // the first line that is not empty, so at most one prompt goes.
    if (lines.back().empty()) {
      lines.pop_back();
      continue;
    }
    const auto prompt = parse_shell_prompt(lines.back());
    if (!prompt || !prompt->command.empty()) return false;
    lines.pop_back();
    return true;
  }
  return false;
}

std::string normalised(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (is_space(c)) {
      // A space is only noted here and written before the next visible character, so white space
      // at either end never reaches `out`: " a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string_view first_input_line(std::string_view input) {
  std::string_view line = input.substr(0, input.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool input_echoed(std::string_view line, std::string_view input) {
  const std::string wanted = normalised(first_input_line(input));
  return !wanted.empty() && normalised(line).ends_with(wanted);
}

}  // namespace libquorvane::internal_relay
