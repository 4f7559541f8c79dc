// The status loop of a window process applies whatever the server sends on its main channel:
// the input is a run of frames (split at zero bytes), each decoded as the loop decodes it and
// applied to one cached view. The view must stay within its rules: a status number is never
// above 1, and an online status reply carries the ID the loop last heard.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/ipc/data/data.h"
#include "src/ui_interface/status_loop.h"

namespace ui = libquorvane::ui_interface;

namespace {

class CountingNotices final : public ui::ServerNotices {
 public:
  void host_status(const std::string& json) override { bytes += json.size(); }
  void session_count(const std::string& count) override { bytes += count.size(); }
  void connection_error(const std::string& text) override { bytes += text.size(); }
  void connection_lost() override {}
  std::size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ui::UiState state;
  ui::LoopMemory memory;
  CountingNotices notices;
  std::size_t from = 0;
  while (from <= size) {
    std::size_t end = from;
    while (end < size && data[end] != 0) ++end;
    auto value = libquorvane::ipc::decode_frame(std::span<const uint8_t>(data + from, end - from));
    if (value) {
      const auto* status_reply = value->get<libquorvane::ipc::data::OnlineStatus>();
      // A status without a value is a request, which the loop ignores.
      const bool online = status_reply && status_reply->value;
      ui::apply_server_reply(*value, memory, state, notices);
      const ui::UiStatus status = state.status();
      if (status.status_num > 1) std::abort();
      if (online && status.status_num != 0 && status.id != memory.id) std::abort();
    }
    from = end + 1;
  }
  return 0;
}
