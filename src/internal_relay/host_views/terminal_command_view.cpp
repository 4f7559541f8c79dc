#include "src/internal_relay/host_views/terminal_command_view.h"

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "libs/base/utf8_text.h"
#include "src/internal_relay/terminal_screen/shell_prompt.h"

namespace libquorvane::internal_relay {

namespace {

using server::terminal_service::InputRecord;
using server::terminal_service::TerminalView;

struct LogicalLine {
  std::string text;
  std::optional<ScreenTime> time;
};

bool earlier(const ScreenTime& a, const ScreenTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}

// Rows [begin, end) joined into logical lines (a row goes on in the next as
// `screen_line_continues` says).
std::vector<LogicalLine> logical_lines(const std::deque<ScreenLine>& rows, std::size_t begin,
                                       std::size_t end, std::uint64_t columns, bool own_wraps) {
  std::vector<LogicalLine> out;
  std::optional<LogicalLine> open;
  for (std::size_t i = begin; i < end; ++i) {
    const ScreenLine& row = rows[i];
    if (!open) open.emplace();
    for (const char32_t c : row.cells) base::utf8_append(open->text, c);
    if (row.time && (!open->time || earlier(*row.time, *open->time))) open->time = row.time;
    if (screen_line_continues(row, columns, own_wraps) && i + 1 < end) continue;
    while (!open->text.empty() && (open->text.back() == ' ' || open->text.back() == '\t'))
      open->text.pop_back();
    out.push_back(std::move(*open));
    open.reset();
  }
  return out;
}

std::vector<std::string> texts(std::vector<LogicalLine>& lines, std::size_t from = 0) {
  std::vector<std::string> out;
  out.reserve(lines.size() - from);
  for (std::size_t i = from; i < lines.size(); ++i) out.push_back(std::move(lines[i].text));
  return out;
}

struct Group {
  std::vector<LogicalLine> lines;
  // The group holds the row its input was entered on (the head group, continued from rows
  // that were discarded, does not).
  bool has_marked_row = false;
  std::uint64_t marked_dropped = 0;
};

void split_at_marks(const TerminalView& view, std::vector<LogicalLine>& intro,
                    std::map<std::uint32_t, Group>& groups) {
  const TerminalScreen& screen = view.screen;
  const auto& rows = screen.normal_lines();
  std::uint32_t current = screen.last_dropped_mark();
  std::size_t run_start = 0;
  const auto close_run = [&](std::size_t end) {
    if (end == run_start) return;
    auto lines = logical_lines(rows, run_start, end, screen.cols(), screen.explicit_wraps());
    auto& target = current == 0 ? intro : groups[current].lines;
    for (auto& line : lines) target.push_back(std::move(line));
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ScreenLine& row = rows[i];
    if (row.mark == 0) continue;
    if (row.mark != current) {
      close_run(i);
      run_start = i;
      current = row.mark;
    }
    Group& group = groups[current];
    if (!group.has_marked_row) {
      group.has_marked_row = true;
      group.marked_dropped = row.elided_lines;
    }
  }
  close_run(rows.size());
}

// Rows split at the inputs of a registered connection's terminal.
void commands_by_input(const TerminalView& view, TerminalViewRow& row) {
  std::vector<LogicalLine> intro;
  std::map<std::uint32_t, Group> groups;
  split_at_marks(view, intro, groups);
  row.intro_lines = texts(intro);
  const bool intro_waiting = drop_trailing_bare_prompt(row.intro_lines);

  const std::uint32_t first_id = view.screen.last_dropped_mark();
  const std::uint64_t head_dropped = view.screen.dropped_block_lines();
  const std::size_t count = view.input_log.size();
  bool last_has_group = false;
  for (std::size_t k = 0; k < count; ++k) {
    const InputRecord& record = view.input_log[k];
    const bool last = k + 1 == count;
    TerminalCommand command;
    command.location = record.prompt;
    command.shell = record.shell;
    command.time = ScreenTime{record.time_of_day, record.nanos};
    command.complete = !last;
    bool echoed = false;
    const auto found = groups.find(record.sequence);
    // Where the row the input was entered on has gone, only the service's judgement, made on
    // that row while it was kept, can tell that the terminal showed it.
    const bool judged_echoed = record.echoed.value_or(false);
    if (found == groups.end()) {
      command.output_dropped = record.sequence < first_id;
      echoed = command.output_dropped && judged_echoed;
    } else {
      Group group = std::move(found->second);
      groups.erase(found);
      std::size_t from = 0;
      if (!group.has_marked_row) {
        command.dropped_lines = record.sequence == first_id ? head_dropped : 0;
        echoed = record.sequence == first_id && judged_echoed;
      } else {
        command.dropped_lines = group.marked_dropped;
        if (!group.lines.empty()) {
          const std::string_view typed = first_input_line(record.text);
          const std::string& first = group.lines.front().text;
          echoed = input_echoed(first, record.text);
          if (const auto prompt = parse_shell_prompt(first);
              prompt &&
              (prompt->command.empty() || normalised(prompt->command) == normalised(typed))) {
            if (command.shell.empty()) {
              command.shell = std::string(prompt->shell);
              command.location = std::string(prompt->prompt);
            }
            from = 1;
          }
        }
      }
      command.output_lines = texts(group.lines, from);
      if (last) last_has_group = true;
    }
    // An input the rows do not show counts as hidden.
    if (echoed || record.printable_chars == 0)
      command.command_text = record.text;
    else
      command.command_text = hidden_input_text(record.printable_chars);
    if (last) command.complete = last_has_group && drop_trailing_bare_prompt(command.output_lines);
    row.commands.push_back(std::move(command));
  }
  row.waiting = count == 0 ? intro_waiting : row.commands.back().complete;
}

// Rows split at the prompts they show, for a terminal no registered connection opened.
void commands_by_prompt(const TerminalView& view, TerminalViewRow& row) {
  const TerminalScreen& screen = view.screen;
  const auto& rows = screen.normal_lines();
  auto lines = logical_lines(rows, 0, rows.size(), screen.cols(), screen.explicit_wraps());
  for (auto& line : lines) {
    const auto prompt = parse_shell_prompt(line.text);
    if (prompt) {
      if (!row.commands.empty()) row.commands.back().complete = true;
      if (!prompt->command.empty()) {
        TerminalCommand command;
        command.location = std::string(prompt->prompt);
        command.command_text = std::string(prompt->command);
        command.shell = std::string(prompt->shell);
        command.time = line.time;
        row.commands.push_back(std::move(command));
        row.waiting = false;
      } else {
        row.waiting = true;
      }
      continue;
    }
    if (!line.text.empty()) row.waiting = false;
    if (row.commands.empty())
      row.intro_lines.push_back(std::move(line.text));
    else
      row.commands.back().output_lines.push_back(std::move(line.text));
  }
}

}  // namespace

std::string hidden_input_text(std::uint64_t characters) {
  return fmt::format("(Eingabe mit {} Zeichen, die das Terminal nicht anzeigt)", characters);
}

TerminalViewRow terminal_view_row(const TerminalView& view, const std::string& owner_name) {
  TerminalViewRow row;
  row.opened = view.opened_at;
  row.owner_name = owner_name;
  if (owner_name.empty())
    commands_by_prompt(view, row);
  else
    commands_by_input(view, row);
  if (view.closed) {
    for (auto& command : row.commands) command.complete = true;
    row.waiting = false;
  }
  tidy_blank_lines(row.intro_lines);
  for (auto& command : row.commands) tidy_blank_lines(command.output_lines);
  return row;
}

std::vector<TerminalViewRow> terminal_view_rows(server::terminal_service::TerminalHost& host) {
  std::vector<TerminalViewRow> rows;
  std::lock_guard lock(host.views.mutex);
  rows.reserve(host.views.views.size());
  for (const TerminalView& view : host.views.views) {
    const std::string owner =
        host.deps.activity_name ? host.deps.activity_name(view.service_id) : std::string();
    rows.push_back(terminal_view_row(view, owner));
  }
  return rows;
}

}  // namespace libquorvane::internal_relay
