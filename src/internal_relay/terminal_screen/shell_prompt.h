#pragma once

// Shell prompts in the lines of a terminal's text: which shell printed the line, where it stood and
// what was typed after it; and the clean-ups the views apply to blocks of terminal lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libquorvane::internal_relay {

// Slices of the examined line.
struct ShellPrompt {
  // "PowerShell", "Eingabeaufforderung", "bash" or "zsh".
  std::string_view shell;
  std::string_view prompt;
  // White space removed at both ends; may be empty.
  std::string_view command;
};

// The first of the usual shells' prompt shapes that the line has, none when it has none.
std::optional<ShellPrompt> parse_shell_prompt(std::string_view line);

// Runs of empty lines become one; empty lines at the end and an empty first line go.
void tidy_blank_lines(std::vector<std::string>& lines);

// Removes trailing empty lines and then a last line that is a prompt with nothing typed after it;
// true when such a prompt line went.
bool drop_trailing_bare_prompt(std::vector<std::string>& lines);

// Runs of white space become one space; none is left at either end.
std::string normalised(std::string_view text);

// The first line of a typed input: up to its first line feed, a carriage return before that
// removed.
std::string_view first_input_line(std::string_view input);

// The terminal showed `input` on `line`: the line, with every run of white space made one space
// and none at either end, ends with the input's first line (up to its first line feed, a carriage
// return before that removed) made alike. An empty first line is never shown.
bool input_echoed(std::string_view line, std::string_view input);

}  // namespace libquorvane::internal_relay
