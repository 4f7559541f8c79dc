#include "src/internal_relay/host_views/protocol_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "libs/base/text_split.h"
#include "src/internal_relay/host_views/local_time.h"

namespace libquorvane::internal_relay {

namespace {

constexpr std::string_view kDot = "   \u00b7   ";
constexpr std::array<std::array<int, 3>, 8> kAgentColours{{{37, 99, 235},
                                                           {234, 88, 12},
                                                           {22, 163, 74},
                                                           {147, 51, 234},
                                                           {219, 39, 119},
                                                           {13, 148, 136},
                                                           {202, 138, 4},
                                                           {100, 116, 139}}};

std::string empty_state(std::string_view title, std::string_view text) {
  return fmt::format("<div .empty><div .empty-title>{}</div><div .empty-text>{}</div></div>",
                     html_escape(title), html_escape(text));
}

std::string time_of_day_text(const ScreenTime& t) {
  const std::uint32_t s = t.seconds % 86400;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::vector<std::string> command_meta_parts(const TerminalCommand& command) {
  std::vector<std::string> parts;
  if (command.time) parts.push_back(time_of_day_text(*command.time));
  if (!command.shell.empty()) parts.push_back(command.shell);
  if (!command.location.empty()) parts.push_back(command.location);
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> command_note(const TerminalCommand& command) {
  if (command.output_dropped)
    return fmt::format(
        "Die Ausgabe dieses Befehls ist nicht mehr gespeichert. Das Protokoll behält je Terminal "
        "höchstens {} Zeilen.",
        kProtocolTerminalLines);
  if (command.dropped_lines != 0)
    return fmt::format(
        "Die ersten {} Zeilen dieser Ausgabe sind nicht mehr gespeichert. Das Protokoll behält je "
        "Befehl die letzten {} und je Terminal höchstens {} Zeilen.",
        command.dropped_lines, kProtocolCommandLines, kProtocolTerminalLines);
  return std::nullopt;
}

using base::replace_all;

void terminal_tab(std::string& html, const std::vector<TerminalViewRow>& rows,
                  AgentRegistry& agents) {
  if (rows.empty()) {
    html =
        "<div .empty><div .empty-title>Bisher wurde kein Terminal geöffnet.</div><div "
        ".empty-text>Sobald die Gegenstelle in dieser Pelvantor ein Terminal öffnet, erscheint "
        "hier jeder Befehl mit seiner Ausgabe. Dieses Fenster zeigt die Befehle nur an. Eingaben "
        "sind hier nicht möglich.</div></div>";
    return;
  }
  std::uint64_t n = 0;
  for (const TerminalViewRow& row : rows) {
    const std::string suffix =
        row.owner_name.empty() ? std::string() : html_escape(std::string(kDot) + row.owner_name);
    open_agent_block(html, row.owner_name, agents);
    html += fmt::format("<div .terminal-head>Terminal geöffnet am {} Uhr{}</div>",
                        html_escape(row.opened), suffix);
    for (const auto& line : row.intro_lines)
      html += fmt::format("<div .intro>{}</div>", html_escape(line));
    html += "</div>";
    for (const TerminalCommand& command : row.commands) {
      ++n;
      open_agent_block(html, row.owner_name, agents);
      html += fmt::format("<div .entry-head><b>Befehl {}</b>   {}{}</div>", n,
                          html_escape(joined(command_meta_parts(command), kDot)), suffix);
      html += fmt::format("<div .command><b .mark>&gt;</b> {}</div>",
                          replace_all(html_escape(command.command_text), "\n", "\n  "));
      const auto note = command_note(command);
      if (note) html += fmt::format("<div .no-output>{}</div>", html_escape(*note));
      for (const auto& line : command.output_lines)
        html += fmt::format("<div .output>{}</div>", html_escape(line));
      if (!command.complete)
        html += "<div .running>Dieser Befehl ist noch nicht abgeschlossen.</div>";
      else if (command.output_lines.empty() && !note)
        html += "<div .no-output>Keine Ausgabe.</div>";
      html += "</div>";
    }
    if (row.waiting) {
      open_agent_block(html, row.owner_name, agents);
      html += "<div .waiting>Das Terminal wartet auf den nächsten Befehl.</div></div>";
    }
  }
}

void detail_lines(std::string& html, const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    html += fmt::format("<div .file-detail>{}</div>", html_escape(line));
}

void transfer_tab(std::string& html, const std::vector<FileTransferView>& rows,
                  AgentRegistry& agents) {
  if (rows.empty()) {
    html = empty_state("Bisher gab es keine Dateiübertragung.",
                       "Sobald die Gegenstelle Dateien überträgt, erscheint hier jede "
                       "Übertragung mit ihrem Fortschritt.");
    return;
  }
  for (const FileTransferView& row : rows) {
    open_agent_block(html, row.peer_name, agents);
    const char* state = row.status_kind == 0   ? "state-running"
                        : row.status_kind == 1 ? "state-done"
                                               : "state-problem";
    html += fmt::format(
        "<div .file-head><b>{}</b>   ·   <b class=\"{}\">{}</b></div><div .file-path>{}</div>",
        html_escape(row.heading), state, html_escape(row.status), html_escape(row.location));
    if (row.active)
      html += fmt::format("<div .bar><div .fill style=\"width:{}%\" /></div>",
                          std::min<std::uint64_t>(row.percent, 100));
    detail_lines(html, row.lines);
    html += "</div>";
  }
}

void process_tab(std::string& html, const std::vector<ProcessViewRow>& rows,
                 AgentRegistry& agents) {
  if (rows.empty()) {
    html = empty_state(
        "Bisher hat kein KI-Agent einen Befehl ohne Terminal gestartet.",
        "Sobald ein KI-Agent über Quorvane Admin mit „process_run“ einen Befehl als eigenen "
        "Prozess auf diesem Rechner startet, erscheint er hier mit seinem Ergebnis.");
    return;
  }
  for (const ProcessViewRow& row : rows) {
    open_agent_block(html, row.peer_name, agents);
    const char* state = row.failed ? "state-problem" : row.running ? "state-running" : "state-done";
    html +=
        fmt::format("<div .file-head><b class=\"{}\">{}</b></div>", state, html_escape(row.header));
    html += fmt::format("<div .command><b .mark>&gt;</b> {}</div>", html_escape(row.command));
    detail_lines(html, row.lines);
    html += "</div>";
  }
}

template <typename Row, typename StateOf>
void headed_tab(std::string& html, const std::vector<Row>& rows, std::string_view empty_title,
                std::string_view empty_text, AgentRegistry& agents, StateOf state_of) {
  if (rows.empty()) {
    html = empty_state(empty_title, empty_text);
    return;
  }
  for (const Row& row : rows) {
    open_agent_block(html, row.peer_name, agents);
    html += fmt::format("<div .file-head><b class=\"{}\">{}</b></div>", state_of(row),
                        html_escape(row.header));
    detail_lines(html, row.lines);
    html += "</div>";
  }
}

struct LegendEntry {
  std::string name;
  std::size_t colour = 0;
  std::string title;
};

// The distinct agents of the sessions, first occurrence first, then stably by colour.
std::vector<LegendEntry> legend_entries(const std::vector<SessionViewRow>& sessions,
                                        AgentRegistry& agents) {
  std::vector<LegendEntry> entries;
  for (const SessionViewRow& row : sessions) {
    if (row.peer_name.empty()) continue;
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const LegendEntry& e) { return e.name == row.peer_name; }))
      continue;
    entries.push_back({row.peer_name, agents.agent_colour_index(row.peer_name),
                       agents.agent_title(row.peer_name)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LegendEntry& a, const LegendEntry& b) { return a.colour < b.colour; });
  return entries;
}

std::uint64_t command_total(const std::vector<TerminalViewRow>& rows) {
  std::uint64_t total = 0;
  for (const auto& row : rows) total += row.commands.size();
  return total;
}

// Pieces of `text` at each line feed, a carriage return at a piece's end dropped; a final line
// feed makes no further piece.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    lines.push_back(piece);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// `text` for one line of the text export: every line break and control character (C0 but the
// tab, DEL, C1, and the Unicode line and paragraph separators) becomes a blank, so that a text
// from a peer stays inside its line and sends nothing to a terminal that prints the file.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out[i] = ' ';
    } else if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      out.replace(i, 2, " ");
    } else if (c == 0xE2 && i + 2 < out.size() && out[i + 1] == '\x80' &&
               (out[i + 2] == '\xA8' || out[i + 2] == '\xA9')) {
      out.replace(i, 3, " ");
    }
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string agent_colour(std::size_t index) {
  const auto& c = kAgentColours[index % kAgentColours.size()];
  return fmt::format("rgb({},{},{})", c[0], c[1], c[2]);
}

void AgentRegistry::register_agent(std::string_view name, std::string_view title) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.name == name) {
      entry.title = title;
      return;
    }
  }
  entries_.push_back({std::string(name), std::string(title)});
}

std::size_t AgentRegistry::agent_colour_index(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return i % kAgentColours.size();
  entries_.push_back({std::string(name), {}});
  return (entries_.size() - 1) % kAgentColours.size();
}

std::string AgentRegistry::agent_title(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.name == name) return entry.title;
  return {};
}

void open_agent_block(std::string& html, std::string_view name, AgentRegistry& agents) {
  if (name.empty()) {
    html += "<div .block>";
    return;
  }
  html += fmt::format("<div .block .agent style=\"border-left-color: {}\">",
                      agent_colour(agents.agent_colour_index(name)));
}

ProtocolParts unreachable_protocol_parts() {
  ProtocolParts parts;
  const std::string text =
      empty_state("Das Protokoll des Pelvantordienstes ist nicht erreichbar.", "");
  parts.parts.fill(text);
  return parts;
}

std::string protocol_parts_json(const ProtocolParts& parts) {
  nlohmann::json texts = nlohmann::json::array(), flags = nlohmann::json::array();
  for (const auto& part : parts.parts) texts.push_back(part);
  for (const bool busy : parts.busy) flags.push_back(busy);
  const nlohmann::json doc = nlohmann::json::array(
      {texts, flags, nlohmann::json::array({parts.activity.first, parts.activity.second}),
       parts.legend});
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ProtocolParts> parse_protocol_parts_json(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array() || doc.size() != 4) return std::nullopt;
  const auto& texts = doc[0];
  const auto& flags = doc[1];
  const auto& activity = doc[2];
  if (!texts.is_array() || texts.size() != 5 || !flags.is_array() || flags.size() != 5 ||
      !activity.is_array() || activity.size() != 2 || !activity[0].is_number_unsigned() ||
      !activity[1].is_number_unsigned() || !doc[3].is_string())
    return std::nullopt;
  ProtocolParts parts;
  for (std::size_t i = 0; i < 5; ++i) {
    if (!texts[i].is_string() || !flags[i].is_boolean()) return std::nullopt;
    parts.parts[i] = texts[i].get<std::string>();
    parts.busy[i] = flags[i].get<bool>();
  }
  parts.activity = {activity[0].get<std::uint64_t>(), activity[1].get<std::uint64_t>()};
  parts.legend = doc[3].get<std::string>();
  return parts;
}

std::string protocol_version_text(const ProtocolRevisions& r) {
  return fmt::format("{}-{}-{}-{}-{}", r[0], r[1], r[2], r[3], r[4]);
}

ActivityViewRow activity_view_row(const ActivityEntry& entry) {
  ActivityViewRow row;
  row.peer_name = entry.peer_name;
  row.header = fmt::format(
      "{}{}{}{}{}", format_local_time(entry.local_time, "%H:%M:%S"), kDot, entry.source,
      entry.repeat_count >= 2 ? fmt::format(" ({}-mal)", entry.repeat_count) : std::string(),
      entry.peer_name.empty() ? std::string() : std::string(kDot) + entry.peer_name);
  if (!entry.element.empty()) row.lines.push_back("Element: " + entry.element);
  row.lines.push_back(fmt::format("Aktion: {}{}", entry.action, entry.running ? " (läuft)" : ""));
  if (entry.error) row.lines.push_back("Fehler: " + *entry.error);
  row.has_error = entry.error.has_value();
  row.running = entry.running;
  return row;
}

SessionViewRow session_view_row(const SessionRecord& record, const std::string& agent_title) {
  SessionViewRow row;
  row.peer_name = record.peer_name;
  row.lines.push_back("Von: " + record.peer_label);
  if (!agent_title.empty()) row.lines.push_back("Aufgabe: " + agent_title);
  row.lines.push_back(
      "Status: " +
      (record.ended ? fmt::format("Beendet um {} Uhr", format_local_time(*record.ended, "%H:%M:%S"))
                    : std::string("Aktiv")));
  row.header =
      fmt::format("{}{}{}{}", format_local_time(record.started, "%H:%M:%S"), kDot, record.kind,
                  record.peer_name.empty() ? std::string() : std::string(kDot) + record.peer_name);
  row.active = !record.ended;
  return row;
}

ProtocolRenderer::ProtocolRenderer(ProtocolSource& source, AgentRegistry& agents,
                                   const base::Clock& clock)
    : source_(source), agents_(agents), clock_(clock) {}

void ProtocolRenderer::register_logins() {
  for (const auto& agent : source_.agent_titles()) agents_.register_agent(agent.name, agent.title);
}

std::vector<ActivityViewRow> ProtocolRenderer::activity_view_rows() {
  std::vector<ActivityViewRow> rows;
  for (const auto& entry : source_.activity_entries()) rows.push_back(activity_view_row(entry));
  return rows;
}

std::vector<SessionViewRow> ProtocolRenderer::session_view_rows() {
  register_logins();
  std::vector<SessionViewRow> rows;
  for (const auto& record : source_.session_records())
    rows.push_back(session_view_row(
        record, record.peer_name.empty() ? std::string() : agents_.agent_title(record.peer_name)));
  return rows;
}

ProtocolParts ProtocolRenderer::render_protocol_html() {
  // The sessions' snapshot registers the agents' logins before anything is coloured.
  const auto terminals = source_.terminal_view_rows();
  const auto transfers = source_.file_transfer_view_rows();
  const auto processes = source_.process_view_rows();
  const auto actions = activity_view_rows();
  const auto sessions = session_view_rows();

  const std::uint64_t total = command_total(terminals);
  if (last_terminal_command_total_.exchange(total) < total)
    source_.activity_log_touch(ActivityChangeKind::kTerminalOutput);

  ProtocolParts out;
  terminal_tab(out.parts[0], terminals, agents_);
  transfer_tab(out.parts[1], transfers, agents_);
  process_tab(out.parts[2], processes, agents_);
  headed_tab(out.parts[3], actions, "Bisher hat kein KI-Agent etwas bedient.",
             "Sobald ein KI-Agent über Quorvane Admin die Maus oder die Tastatur bedient oder den "
             "Bildschirm aufnimmt, erscheint hier jede Aktion.",
             agents_, [](const ActivityViewRow& row) {
               return row.has_error ? "state-problem" : "state-running";
             });
  headed_tab(out.parts[4], sessions, "Bisher hat sich kein KI-Agent verbunden.",
             "Sobald ein KI-Agent über Quorvane Admin eine Verbindung zu diesem Rechner öffnet, "
             "erscheint sie hier.",
             agents_,
             [](const SessionViewRow& row) { return row.active ? "state-done" : "state-ended"; });

  out.busy[0] = std::any_of(terminals.begin(), terminals.end(), [](const TerminalViewRow& row) {
    return !row.commands.empty() && !row.commands.back().complete;
  });
  out.busy[1] = std::any_of(transfers.begin(), transfers.end(),
                            [](const FileTransferView& row) { return row.status_kind == 0; });
  out.busy[2] = std::any_of(processes.begin(), processes.end(),
                            [](const ProcessViewRow& row) { return row.running; });
  out.busy[3] = std::any_of(actions.begin(), actions.end(),
                            [](const ActivityViewRow& row) { return row.running; });

  const ChangeMarker marker = source_.change_marker();
  out.activity = {marker.counter, static_cast<std::uint64_t>(marker.kind)};

  for (const LegendEntry& entry : legend_entries(sessions, agents_)) {
    out.legend +=
        fmt::format("<div .legend-entry><span .swatch style=\"background-color: {}\" /><b>{}</b>",
                    agent_colour(entry.colour), html_escape(entry.name));
    if (!entry.title.empty())
      out.legend += fmt::format("<span .legend-title>{}</span>",
                                html_escape(std::string(kDot) + entry.title));
    out.legend += "</div>";
  }
  return out;
}

std::string ProtocolRenderer::ir_protocol_log() {
  std::string text =
      fmt::format("Protokoll der Pelvantor (aktuelle Kommandos)\r\nGespeichert am {} Uhr\r\n",
                  format_local_time(clock_.wall_now(), "%d.%m.%Y um %H:%M:%S"));
  const auto terminals = source_.terminal_view_rows();
  const auto sessions = session_view_rows();
  // Each text of a list goes in as one line of its own (see one_line).
  const auto line = [&text](std::string_view prefix, std::string_view row_text) {
    text += prefix;
    text += one_line(row_text);
    text += "\r\n";
  };

  const auto agents = legend_entries(sessions, agents_);
  if (!agents.empty()) {
    text += "\r\nAgenten:\r\n";
    for (const auto& agent : agents) line("    ", agent.name + ": " + agent.title);
  }

  std::uint64_t n = 0;
  for (const TerminalViewRow& row : terminals) {
    line("\r\n==== ",
         fmt::format("Terminal geöffnet am {} Uhr{} ====", row.opened,
                     row.owner_name.empty() ? std::string() : std::string(kDot) + row.owner_name));
    for (const auto& intro : row.intro_lines) line("", intro);
    for (const TerminalCommand& command : row.commands) {
      ++n;
      auto meta = command_meta_parts(command);
      if (!row.owner_name.empty()) meta.push_back(row.owner_name);
      line("\r\n", fmt::format("[Befehl {} · {}]", n, joined(meta, " · ")));
      const auto lines = text_lines(command.command_text);
      for (std::size_t i = 0; i < lines.size(); ++i) line(i == 0 ? "> " : "  ", lines[i]);
      if (const auto note = command_note(command)) line("    ", "(" + *note + ")");
      for (const auto& output : command.output_lines) line("    ", output);
      if (!command.complete) text += "    (noch nicht abgeschlossen)\r\n";
    }
  }

  const auto transfers = source_.file_transfer_view_rows();
  if (!transfers.empty()) {
    text += "\r\n==== Dateiübertragungen ====\r\n";
    for (const auto& row : transfers) {
      line("\r\n", "[" + row.heading + "]");
      line("    ", row.location);
      line("    Status: ", row.status);
      for (const auto& detail : row.lines) line("    ", detail);
    }
  }
  const auto processes = source_.process_view_rows();
  if (!processes.empty()) {
    text += "\r\n==== Prozesse von KI-Agenten ====\r\n";
    for (const auto& row : processes) {
      line("\r\n", "[" + row.header + "]");
      line("    > ", row.command);
      for (const auto& detail : row.lines) line("    ", detail);
    }
  }
  const auto actions = activity_view_rows();
  const auto headed = [&](std::string_view title, const auto& rows) {
    if (rows.empty()) return;
    text += fmt::format("\r\n==== {} ====\r\n", title);
    for (const auto& row : rows) {
      line("\r\n", "[" + row.header + "]");
      for (const auto& detail : row.lines) line("    ", detail);
    }
  };
  headed("Bedienaktionen von KI-Agenten", actions);
  headed("MCP-Verbindungen", sessions);
  return text;
}

std::string ProtocolRenderer::protocol_version() {
  return protocol_version_text(source_.revisions());
}

std::optional<std::string> protocol_ipc_answer(ProtocolRenderer& renderer, std::string_view key) {
  if (key == "internal-protocol-text") return renderer.ir_protocol_log();
  if (key == "internal-protocol-parts") return protocol_parts_json(renderer.render_protocol_html());
  if (key == "internal-protocol-version") return renderer.protocol_version();
  return std::nullopt;
}

}  // namespace libquorvane::internal_relay
