/*
 * Pins down the prompt parser with a table of lines and the two clean-up functions with small
 * blocks of lines. The table holds refused lines as well as accepted ones, so a loosened shape
 * shows up as a failure. normalised, first_input_line and input_echoed are not called here.
 */
#include "src/internal_relay/terminal_screen/shell_prompt.h"

#include <gtest/gtest.h>

namespace libquorvane::internal_relay {
namespace {

struct PromptCase {
  const char* line;
  const char* shell;  // nullptr: no prompt
  const char* prompt;
  const char* command;
};

// Several rows fix edge cases: a dollar sign wins over an earlier hash, a space is allowed in the
// directory but not in a user name, and names with bytes outside ASCII are refused.
TEST(ShellPrompt, RecognisesTheShellsAndRefusesTheRest) {
  const PromptCase cases[] = {
      {R"(PS C:\Users\user> dir)", "PowerShell", R"(C:\Users\user)", "dir"},
      {R"(PS C:\> )", "PowerShell", R"(C:\)", ""},
      // "PS " without ">" is no prompt, and no other shape is tried on it.
      {"PS user@host:~$ ls", nullptr, nullptr, nullptr},
      {R"(C:\Users\user>cd ..)", "Eingabeaufforderung", R"(C:\Users\user)", "cd .."},
      {R"(C:\Users)", nullptr, nullptr, nullptr},
      {"user@host:~/src$ make", "bash", "~/src", "make"},
      {"root@host:/etc# ls", "bash", "/etc", "ls"},
      {"user@host:~$", "bash", "~", ""},
      {"user@host:~$ ", "bash", "~", ""},
      {"user@host: ~$ ls", "bash", " ~", "ls"},
      {"root@host:/etc# echo $ x", "bash", "/etc# echo ", "x"},
      {"user@host:~$   ls -l   ", "bash", "~", "ls -l"},
      {"two words@host:~$ ls", nullptr, nullptr, nullptr},
      {"j\xC3\xBCrgen@host:~$ ls", nullptr, nullptr, nullptr},
      {"user@:~$ ls", nullptr, nullptr, nullptr},
      {"@host:~$ ls", nullptr, nullptr, nullptr},
      {"user@host ~ % ls", "zsh", "~", "ls"},
      {"user@host ~ %", "zsh", "~", ""},
      {"root@host /etc # ls", "zsh", "/etc", "ls"},
      {"user@host ~", nullptr, nullptr, nullptr},
      {"host:~ user$ ls", "bash", "~", "ls"},
      {"host:~ user$", "bash", "~", ""},
      {"host:~ us er$ ls", "bash", "~ us", "ls"},
      {"host: user$ ls", nullptr, nullptr, nullptr},
      {"host:~ j\xC3\xBCrgen$ ls", nullptr, nullptr, nullptr},
      {"total 12", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"$", nullptr, nullptr, nullptr},
      {"\xFF\xFE@\x80:$ ", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto found = parse_shell_prompt(c.line);
    // Has to come before the comparisons, since a null shell must not be turned into a
    // string_view.
    if (!c.shell) {
      EXPECT_FALSE(found) << c.line;
      continue;
    }
    // ASSERT leaves the test here, because the lines below dereference `found`; the EXPECT checks
    // let the remaining rows run.
    ASSERT_TRUE(found) << c.line;
    EXPECT_EQ(found->shell, c.shell) << c.line;
    EXPECT_EQ(found->prompt, c.prompt) << c.line;
    EXPECT_EQ(found->command, c.command) << c.line;
  }
}

TEST(ShellPrompt, TidyCollapsesAndTrimsBlankLines) {
  std::vector<std::string> lines{"", "", "a", "", "", "b", "", ""};
  tidy_blank_lines(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  // Collapsing leaves one empty line, which the trimming at the end must then remove as well.
  std::vector<std::string> blank{"", "", ""};
  tidy_blank_lines(blank);
  EXPECT_TRUE(blank.empty());
}

TEST(ShellPrompt, DropsOnlyABareTrailingPrompt) {
  std::vector<std::string> bare{"some output", "user@host:~$ ", ""};
  EXPECT_TRUE(drop_trailing_bare_prompt(bare));
  EXPECT_EQ(bare, (std::vector<std::string>{"some output"}));
  // The trailing empty line goes although the typed command makes the result false.
  std::vector<std::string> typed{"some output", "user@host:~$ ls", ""};
  EXPECT_FALSE(drop_trailing_bare_prompt(typed));
  EXPECT_EQ(typed, (std::vector<std::string>{"some output", "user@host:~$ ls"}));
  std::vector<std::string> empty;
  EXPECT_FALSE(drop_trailing_bare_prompt(empty));
  // With nothing but empty lines the block is emptied, yet no prompt was dropped.
  std::vector<std::string> only_blank{"", ""};
  EXPECT_FALSE(drop_trailing_bare_prompt(only_blank));
  EXPECT_TRUE(only_blank.empty());
}

}  // namespace
}  // namespace libquorvane::internal_relay
