// A peer's terminal output and input are any bytes, and every other list of the protocol holds
// texts a peer chose. The command view derived from a terminal fed them keeps one command per
// input and shows nothing running once the terminal ended; the protocol rendered from them opens
// only elements of its own (every peer text escaped), its parts cross the IPC's JSON unchanged
// apart from bytes that are not UTF-8, and the text export ends every line it writes itself
// with CR LF.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/internal_relay/host_views/fake_protocol_source.h"
#include "src/internal_relay/host_views/protocol_render.h"
#include "src/internal_relay/host_views/terminal_command_view.h"

namespace ir = libquorvane::internal_relay;
namespace ts = libquorvane::server::terminal_service;

namespace {

// Cuts the input into pieces at 0xFF bytes; each piece's first byte chooses what it is.
std::vector<std::string_view> pieces(std::string_view data) {
  std::vector<std::string_view> out;
  while (!data.empty()) {
    const std::size_t at = data.find('\xff');
    out.push_back(data.substr(0, at));
    if (at == std::string_view::npos) break;
    data.remove_prefix(at + 1);
  }
  return out;
}

bool own_elements_only(const std::string& html) {
  static constexpr std::string_view kOwn[] = {"<div ", "<div>", "</div>", "<b>",
                                              "<b ",   "</b>",  "<span ", "</span>"};
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    bool ok = false;
    for (const auto own : kOwn) ok = ok || std::string_view(html).substr(at).starts_with(own);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const bool owned = (data[0] & 1) != 0;
  const std::uint16_t cols = static_cast<std::uint16_t>(1 + static_cast<unsigned char>(data[1]));
  ts::TerminalHost host;
  host.deps.activity_name = [owned](const std::string&) {
    return owned ? std::string("Agent <\"&>") : std::string();
  };
  ir::FakeProtocolSource lists;
  std::size_t inputs = 0;
  bool closed = false;
  for (const std::string_view piece : pieces(data.substr(2))) {
    if (piece.empty()) continue;
    const std::string_view body = piece.substr(1);
    switch (static_cast<unsigned char>(piece[0]) % 6) {
      case 0:
      case 1: {
        std::lock_guard lock(host.views.mutex);
        ts::terminal_view_feed(ts::terminal_view_get_or_create(host.views, "ts_x", 1, 24, cols),
                               body);
        break;
      }
      case 2:
        ts::terminal_view_record_input(host, "ts_x", 1, 24, cols, body);
        ++inputs;
        break;
      case 3: {
        std::lock_guard lock(host.views.mutex);
        ts::terminal_view_get_or_create(host.views, "ts_x", 1, 24, cols).closed = true;
        closed = true;
        break;
      }
      case 4:
        lists.transfers.push_back(ir::FileTransferView{(body.size() & 1) != 0,
                                                       body.size() * 7,
                                                       std::string(body),
                                                       std::string(body),
                                                       std::string(body),
                                                       {std::string(body)},
                                                       std::string(body),
                                                       static_cast<std::uint8_t>(body.size() % 3)});
        lists.processes.push_back(ir::ProcessViewRow{std::string(body),
                                                     std::string(body),
                                                     std::string(body),
                                                     {std::string(body)},
                                                     false,
                                                     true});
        break;
      default: {
        ir::ActivityEntry entry;
        entry.peer_name = entry.source = entry.element = entry.action = std::string(body);
        entry.error = std::string(body);
        entry.repeat_count = static_cast<std::uint32_t>(body.size());
        lists.entries.push_back(entry);
        lists.sessions.push_back(
            ir::SessionRecord{std::string(body), std::string(body), std::string(body), {}, {}, 1});
        lists.titles.push_back(ir::AgentTitle{std::string(body), std::string(body)});
        break;
      }
    }
    if (closed) break;  // a closed view is never fed again; the next feed would open another
  }
  lists.terminals = ir::terminal_view_rows(host);
  if (lists.terminals.size() > 1) std::abort();
  for (const auto& row : lists.terminals) {
    if (owned && row.commands.size() != inputs) std::abort();
    if (closed && row.waiting) std::abort();
    for (const auto& command : row.commands)
      if (closed && !command.complete) std::abort();
  }

  ir::AgentRegistry agents;
  ir::ProtocolRenderer renderer(lists, agents);
  const ir::ProtocolParts parts = renderer.render_protocol_html();
  for (const auto& part : parts.parts)
    if (!own_elements_only(part)) std::abort();
  if (!own_elements_only(parts.legend)) std::abort();
  const auto back = ir::parse_protocol_parts_json(ir::protocol_parts_json(parts));
  if (!back || back->busy != parts.busy || back->activity != parts.activity) std::abort();
  const std::string text = renderer.ir_protocol_log();
  if (!text.ends_with("\r\n")) std::abort();
  return 0;
}
