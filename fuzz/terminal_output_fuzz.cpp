// What a shell writes and what a peer sends are any bytes: up to 4 MiB of output cut into reads
// of any length, and a sequence of terminal actions as a peer may send them.
// - the output history keeps its accounting, its bounds and the newest bytes in order, and its
//   snapshot is at most 8,192 bytes and a tail of what it holds;
// - the reader's carry-over hands on every byte in order, no chunk but the last ending inside a
//   character;
// - the host view and the input labels take any bytes;
// - input, resize and close actions for any terminal id leave the service consistent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/message.pb.h"
#include "src/server/terminal_service/output_buffer.h"
#include "src/server/terminal_service/output_queue.h"
#include "src/server/terminal_service/pty_service.h"
#include "src/server/terminal_service/terminal_service.h"

namespace ts = libquorvane::server::terminal_service;

namespace {

void check_buffer(const ts::OutputBuffer& b) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < b.lines.size(); ++i) {
    const auto& l = b.lines[i];
    sum += l.size();
    const bool newest = i + 1 == b.lines.size();
    if (!newest && (l.empty() || l.back() != '\n')) std::abort();
    if (newest && b.last_line_incomplete == (!l.empty() && l.back() == '\n')) std::abort();
  }
  if (sum != b.total_size) std::abort();
  if (b.lines.size() > ts::kOutputBufferMaxLines) std::abort();
  if (b.total_size > ts::kOutputBufferMaxBytes && b.lines.size() != 1) std::abort();
  if (b.last_line_incomplete && b.lines.empty()) std::abort();
  const std::string snap = ts::recent_output_text(b);
  if (snap.size() > ts::kOutputSnapshotBytes) std::abort();
  std::string held;
  for (const auto& l : b.lines) held += l;
  if (held.size() < snap.size() || held.compare(held.size() - snap.size(), snap.size(), snap) != 0)
    std::abort();
}

void run_actions(std::string_view data) {
  // One host for the whole run, as the program has: the fixed sessions stay between inputs.
  static ts::TerminalHost host;
  static const bool ready = [] {
    auto service = ts::terminal_service_get_or_create(host, "fuzz", false);
    if (!service) std::abort();
    std::lock_guard lock((*service)->mutex);
    for (int id = 0; id < 4; ++id) {
      auto session = std::make_shared<ts::TerminalSession>();
      session->output_queue = std::make_shared<ts::TerminalOutputQueue>();
      (*service)->sessions[id] = session;
    }
    return true;
  }();
  (void)ready;
  std::size_t at = 0;
  while (at + 3 <= data.size()) {
    const auto kind = static_cast<unsigned char>(data[at]) % 4;
    const std::int32_t id = static_cast<signed char>(data[at + 1]) % 6;
    const std::size_t len =
        std::min<std::size_t>(static_cast<unsigned char>(data[at + 2]) * 16, data.size() - at - 3);
    const std::string_view body = data.substr(at + 3, len);
    at += 3 + len;
    vqz::TerminalAction action;
    switch (kind) {
      case 0:
        action.mut_data().terminal_id = id;
        action.mut_data().data = base::proto::Bytes(body);
        break;
      case 1:
        action.mut_resize().terminal_id = id;
        action.mut_resize().rows = body.empty() ? 0 : static_cast<unsigned char>(body[0]) * 1000u;
        action.mut_resize().cols = len;
        break;
      case 2:
        break;  // no member set: no answer
      default:
        // Closing would end the fixed sessions; the answer for a missing id is nothing.
        action.mut_close().terminal_id = 100 + id;
        break;
    }
    auto answer = ts::pty_service_run(host, {"fuzz", false}, action);
    if (!answer) std::abort();
    if (*answer) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const unsigned char mode = static_cast<unsigned char>(input[0]);
  const std::string_view data = input.substr(1);
  if (mode % 3 == 2) {
    run_actions(data);
    return 0;
  }
  // Reads of a length taken from the mode byte, then the whole input again as one chunk.
  const std::size_t step = 1 + (mode % 97) * 43;
  ts::OutputBuffer buffer;
  std::string carry, delivered;
  ts::TerminalView view{"fuzz", "",   ts::TerminalScreen(3, 7), {}, {}, {}, 0, std::nullopt,
                        1,      false};
  for (std::size_t at = 0; at < data.size(); at += step) {
    std::string chunk = carry + std::string(data.substr(at, step));
    carry.clear();
    const std::size_t tail = ts::incomplete_utf8_tail(chunk);
    if (tail > 3 || tail > chunk.size()) std::abort();
    carry = chunk.substr(chunk.size() - tail);
    chunk.resize(chunk.size() - tail);
    if (chunk.empty()) continue;
    delivered += chunk;
    ts::output_buffer_append(buffer, chunk);
    check_buffer(buffer);
    ts::terminal_view_feed(view, chunk);
  }
  delivered += carry;
  if (delivered != data) std::abort();
  if (mode % 3 == 1) {
    ts::output_buffer_append(buffer, data);
    check_buffer(buffer);
  }
  (void)ts::label_input(data.substr(0, 65536));
  return 0;
}
