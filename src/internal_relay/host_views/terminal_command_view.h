#pragma once

// The terminals a peer opened, as the protocol shows them: each terminal's screen rows and the
// peer's inputs turned into a sequence of commands with their prompt, text and output.

#include <string>
#include <vector>

#include "src/internal_relay/host_views/protocol_model.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::internal_relay {

// The placeholder of an input the terminal did not show (a password, say).
std::string hidden_input_text(std::uint64_t characters);

// One terminal's commands. `owner_name` is the display name of the connection that opened it;
// with one the rows are split at the inputs' marks, without one at the prompts the rows show.
TerminalViewRow terminal_view_row(const server::terminal_service::TerminalView& view,
                                  const std::string& owner_name);

// Every terminal of the host, in the order of its list, taken under the list's lock (the owner
// names are looked up under it).
std::vector<TerminalViewRow> terminal_view_rows(server::terminal_service::TerminalHost& host);

}  // namespace libquorvane::internal_relay
