#include "src/internal_relay/host_views/terminal_command_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libquorvane::internal_relay {
namespace {

using server::terminal_service::TerminalHost;
using server::terminal_service::TerminalView;
using Lines = std::vector<std::string>;

constexpr const char* kKey = "ts_3f1c0b6e-0000-4000-8000-000000000001";

// A host whose one terminal belongs to a registered connection (or to none), fed as the
// terminal service feeds it: the shell's output and the peer's inputs, in the order they came.
class TerminalViews : public ::testing::Test {
 protected:
  explicit TerminalViews(std::string owner = "Agent A", std::uint16_t cols = 80)
      : owner_(std::move(owner)), cols_(cols) {
    host_.deps.activity_name = [this](const std::string& key) {
      return key == kKey ? owner_ : std::string();
    };
  }
  void out(std::string_view bytes) {
    std::lock_guard lock(host_.views.mutex);
    auto& view =
        server::terminal_service::terminal_view_get_or_create(host_.views, kKey, 1, 24, cols_);
    server::terminal_service::terminal_view_feed(view, bytes);
  }
  void in(std::string_view input) {
    server::terminal_service::terminal_view_record_input(host_, kKey, 1, 24, cols_, input);
  }
  // The shell echoes what was typed, prints `output` and a fresh prompt.
  void command(std::string_view typed, std::string_view output) {
    in(std::string(typed) + "\r");
    out(std::string(typed) + "\r\n");
    out(output);
    out("user@host:~$ ");
  }
  void end() {
    std::lock_guard lock(host_.views.mutex);
    host_.views.views.back().closed = true;
  }
  TerminalViewRow row() {
    auto rows = terminal_view_rows(host_);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? TerminalViewRow{} : rows.front();
  }

  std::string owner_;
  std::uint16_t cols_;
  TerminalHost host_;
};

TEST_F(TerminalViews, ACommandShowsItsPromptAndOnlyItsOutputAndTheTerminalWaits) {
  out("Welcome\r\nuser@host:~$ ");
  command("ls", "a.txt  b.txt\r\nnotes\r\n");
  const TerminalViewRow r = row();
  EXPECT_EQ(r.owner_name, "Agent A");
  EXPECT_EQ(r.intro_lines, Lines{"Welcome"});
  ASSERT_EQ(r.commands.size(), 1u);
  const TerminalCommand& c = r.commands[0];
  EXPECT_EQ(c.shell, "bash");
  EXPECT_EQ(c.location, "~");
  EXPECT_EQ(c.command_text, "ls");
  EXPECT_EQ(c.output_lines, (Lines{"a.txt  b.txt", "notes"}));
  EXPECT_TRUE(c.complete);
  EXPECT_TRUE(c.time.has_value());
  EXPECT_TRUE(r.waiting);
}

TEST_F(TerminalViews, AHiddenInputIsThePlaceholderWithItsCharacterCount) {
  out("user@host:~$ ");
  command("read -s x", "");
  in("geheim12\r");  // the terminal shows nothing of it
  out("\r\nuser@host:~$ ");
  const TerminalViewRow r = row();
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[0].command_text, "read -s x");
  EXPECT_EQ(r.commands[1].command_text, "(Eingabe mit 8 Zeichen, die das Terminal nicht anzeigt)");
  EXPECT_TRUE(r.commands[1].complete);
  EXPECT_TRUE(r.waiting);
}

TEST_F(TerminalViews, ACommandStillPrintingIsNotCompleteUntilTheTerminalEnds) {
  out("user@host:~$ ");
  in("yes\r");
  out("yes\r\ny\r\ny\r\n");
  TerminalViewRow r = row();
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_FALSE(r.commands[0].complete);
  EXPECT_FALSE(r.waiting);
  EXPECT_EQ(r.commands[0].output_lines, (Lines{"y", "y"}));
  end();
  r = row();
  EXPECT_TRUE(r.commands[0].complete);
  EXPECT_FALSE(r.waiting);
}

TEST_F(TerminalViews, AWrappedLineIsOneOutputLine) {
  out("user@host:~$ ");
  const std::string long_line(200, 'x');
  command("echo", long_line + "\r\n");
  const TerminalViewRow r = row();
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(r.commands[0].output_lines, Lines{long_line});
}

std::string numbers(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "\r\n";
  return text;
}

TEST_F(TerminalViews, ALongOutputKeepsItsLastLinesAndCountsTheOthers) {
  out("user@host:~$ ");
  command("seq 5000", numbers(5000));
  const TerminalViewRow r = row();
  ASSERT_EQ(r.commands.size(), 1u);
  const TerminalCommand& seq = r.commands[0];
  EXPECT_FALSE(seq.output_dropped);
  EXPECT_GT(seq.dropped_lines, 0u);
  ASSERT_FALSE(seq.output_lines.empty());
  EXPECT_EQ(seq.output_lines.front(), std::to_string(seq.dropped_lines + 1));
  EXPECT_EQ(seq.output_lines.back(), "5000");
  EXPECT_EQ(seq.dropped_lines + seq.output_lines.size(), 5000u);
  EXPECT_TRUE(r.waiting);
}

TEST_F(TerminalViews, InputsOlderThanTheKeptRowsShowTheirOutputAsDropped) {
  out("user@host:~$ ");
  command("true", "");
  for (int i = 0; i < 4; ++i) command("seq 900", numbers(900));
  const TerminalViewRow r = row();
  ASSERT_EQ(r.commands.size(), 5u);
  EXPECT_TRUE(r.commands[0].output_dropped);
  EXPECT_EQ(r.commands[0].command_text, "true");
  // The oldest kept rows continue an input whose start was cut: its count says how much.
  std::size_t cut = 0;
  while (cut < r.commands.size() && r.commands[cut].output_dropped) ++cut;
  ASSERT_LT(cut, r.commands.size());
  const TerminalCommand& head = r.commands[cut];
  EXPECT_GT(head.dropped_lines, 0u);
  EXPECT_EQ(head.dropped_lines + head.output_lines.size(), 900u);
  EXPECT_EQ(head.command_text, "seq 900");
  EXPECT_EQ(r.commands.back().output_lines.size(), 900u);
  EXPECT_EQ(r.commands.back().dropped_lines, 0u);
}

// A hidden input stays hidden while the rows it was entered on leave the buffer and with them
// what showed that the terminal did not echo it: before, while its output is partly kept and
// once none of it is.
TEST_F(TerminalViews, AHiddenInputStaysHiddenWhenItsRowsAreGone) {
  out("user@host:~$ ");
  command("sudo make install", "");
  out("[sudo] Passwort für user: ");
  in("geheim12\r");
  out("\r\n" + numbers(1500));
  out("user@host:~$ ");
  bool partly_kept = false;
  TerminalViewRow r;
  for (int round = 1; round <= 12; ++round) {
    command("seq 300", numbers(300));
    r = row();
    ASSERT_EQ(r.commands.size(), 2u + round);
    const TerminalCommand& password = r.commands[1];
    partly_kept = partly_kept || (!password.output_dropped && password.dropped_lines > 500);
    EXPECT_EQ(password.command_text, "(Eingabe mit 8 Zeichen, die das Terminal nicht anzeigt)")
        << round;
  }
  EXPECT_TRUE(partly_kept);
  EXPECT_TRUE(r.commands[1].output_dropped);
  EXPECT_EQ(r.commands[0].command_text, "sudo make install");
  EXPECT_EQ(r.commands.back().command_text, "seq 300");
}

TEST_F(TerminalViews, PastTwoThousandInputsTheOldestLeaves) {
  out("user@host:~$ ");
  for (int i = 1; i <= 2001; ++i) command("echo " + std::to_string(i), std::to_string(i) + "\r\n");
  const TerminalViewRow r = row();
  ASSERT_EQ(r.commands.size(), 2000u);
  EXPECT_EQ(r.commands.front().command_text, "echo 2");
  EXPECT_EQ(r.commands.back().command_text, "echo 2001");
  EXPECT_EQ(r.commands.back().output_lines, Lines{"2001"});
  EXPECT_TRUE(r.waiting);
}

class UnownedTerminal : public TerminalViews {
 protected:
  UnownedTerminal() : TerminalViews("") {}
};

TEST_F(UnownedTerminal, IsSplitAtEveryPromptWithACommand) {
  out("motd\r\nuser@host:~$ ls\r\nfile\r\nuser@host:/tmp$ pwd\r\n/tmp\r\nuser@host:/tmp$ ");
  const TerminalViewRow r = row();
  EXPECT_EQ(r.owner_name, "");
  EXPECT_EQ(r.intro_lines, Lines{"motd"});
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[0].command_text, "ls");
  EXPECT_EQ(r.commands[0].location, "~");
  EXPECT_EQ(r.commands[0].output_lines, Lines{"file"});
  EXPECT_TRUE(r.commands[0].complete);
  EXPECT_EQ(r.commands[1].location, "/tmp");
  EXPECT_EQ(r.commands[1].output_lines, Lines{"/tmp"});
  EXPECT_TRUE(r.commands[1].complete);
  EXPECT_TRUE(r.waiting);
}

class NarrowUnmarkedTerminal : public TerminalViews {
 protected:
  NarrowUnmarkedTerminal() : TerminalViews("", 10) {}
};

TEST_F(NarrowUnmarkedTerminal, AFullRowEndingInASpaceEndsItsLine) {
  // Explicit line breaks, no auto-wrap: the screen carries no wrap marks of its own.
  out("abcdefghij\r\nklm\r\nabcdefghi \r\nnop\r\n");
  const TerminalViewRow r = row();
  EXPECT_EQ(r.intro_lines, (Lines{"abcdefghijklm", "abcdefghi", "nop"}));
}

}  // namespace
}  // namespace libquorvane::internal_relay
