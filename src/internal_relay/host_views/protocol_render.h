#pragma once

// The protocol of what connected operators and agents do on this computer, for its local user:
// the five tabs of the protocol window as HTML fragments with their busy flags, the last
// change, the agents' colour legend, and the same lists as a plain text to save. Every peer text
// is escaped before it goes into HTML; the fragments keep the page engine's `.class` and `#id`
// shorthand, which the window's page expands.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "src/internal_relay/host_views/protocol_model.h"

namespace libquorvane::internal_relay {

// Lines of output the terminal screen keeps per command and per terminal (quoted in the notes).
inline constexpr std::uint64_t kProtocolCommandLines = 1000;
inline constexpr std::uint64_t kProtocolTerminalLines = 3000;

// "&", "<", ">" and the double quote as entities.
std::string html_escape(std::string_view text);

// "rgb(r,g,b)" of the agent colour at `index` (taken modulo 8).
std::string agent_colour(std::size_t index);

// The agents of this process in the order they first appeared (at a login or in a rendering);
// the position picks the colour, so colours repeat after eight agents. Never shrinks.
class AgentRegistry {
 public:
  // A login: the title of a known name is replaced, a new name is appended.
  void register_agent(std::string_view name, std::string_view title);
  // The position of the name modulo 8; a new name is appended without a title.
  std::size_t agent_colour_index(std::string_view name);
  std::string agent_title(std::string_view name) const;

 private:
  struct Entry {
    std::string name;
    std::string title;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Appends the opening of a block, in the agent's colour when there is a name.
void open_agent_block(std::string& html, std::string_view name, AgentRegistry& agents);

struct ProtocolParts {
  std::array<std::string, 5> parts;
  std::array<bool, 5> busy{};
  // The change marker: its counter and kind (the tab it changed).
  std::pair<std::uint64_t, std::uint64_t> activity{0, 0};
  std::string legend;
  bool operator==(const ProtocolParts&) const = default;
};

// What the window shows when the server's answer cannot be read.
ProtocolParts unreachable_protocol_parts();

// The JSON the server answers "internal-protocol-parts" with: [[5 texts], [5 flags],
// [counter, kind], legend].
std::string protocol_parts_json(const ProtocolParts& parts);
// None unless the text is exactly that shape.
std::optional<ProtocolParts> parse_protocol_parts_json(std::string_view text);

// "{}-{}-{}-{}-{}" of the revision counters.
std::string protocol_version_text(const ProtocolRevisions& revisions);

ActivityViewRow activity_view_row(const ActivityEntry& entry);
SessionViewRow session_view_row(const SessionRecord& record, const std::string& agent_title);

// The protocol of one process's lists. One per process: it remembers how many terminal commands
// the previous rendering saw, so that a new one counts as a change of the terminal tab.
class ProtocolRenderer {
 public:
  ProtocolRenderer(ProtocolSource& source, AgentRegistry& agents,
                   const base::Clock& clock = base::system_clock());

  ProtocolParts render_protocol_html();
  // The text document (CR LF line ends, nothing escaped) that the window saves; a text's line
  // breaks and control characters are written as blanks, so each text stays on its line.
  std::string ir_protocol_log();
  std::string protocol_version();

  std::vector<ActivityViewRow> activity_view_rows();
  std::vector<SessionViewRow> session_view_rows();

 private:
  void register_logins();

  ProtocolSource& source_;
  AgentRegistry& agents_;
  const base::Clock& clock_;
  std::atomic<std::uint64_t> last_terminal_command_total_{0};
};

// The server's answer to the IPC option keys of the protocol ("internal-protocol-text",
// "internal-protocol-parts", "internal-protocol-version"); none for any other key.
std::optional<std::string> protocol_ipc_answer(ProtocolRenderer& renderer, std::string_view key);

}  // namespace libquorvane::internal_relay
