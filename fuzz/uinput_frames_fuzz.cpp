// Frames on the uinput keyboard and mouse channels: each input is a run of frames (a two-byte
// length before each, the rest of the input as the last one), decoded as the services decode
// them and applied to a recording device. Key-state answers go back over a socket pair that is
// drained after every frame. Nothing may crash, the wheel loop stays within its clamp, and the
// trace text of a request never carries a typed character.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/ipc/data/data.h"
#include "src/server/uinput/fake_uinput_port.h"
#include "src/server/uinput/uinput_service.h"

namespace u = libquorvane::server::uinput;
namespace ipc = libquorvane::ipc;

namespace {

void drain(int fd) {
  char buffer[65536];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void check_trace(const ipc::DataKeyboard& request) {
  const std::string text = u::describe_keyboard_data(request);
  if (std::holds_alternative<ipc::keyboard::Sequence>(request.value) &&
      !text.starts_with("Sequence(len=")) {
    std::abort();
  }
  if (occurrences(text, "Layout(") != occurrences(text, "Layout(<redacted>)")) std::abort();
  if (occurrences(text, "Raw(") != occurrences(text, "Raw(<redacted>)")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  u::testing::FakeUinputPort port;
  u::AxisRangesRecord ranges;
  ranges.set(u::AxisRanges{0, 1919, 0, 1079});
  u::UinputLimiters limiters;
  u::UinputServiceDeps deps;
  deps.port = &port;
  deps.ranges = &ranges;
  deps.limiters = &limiters;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  boost::asio::io_context io(1);
  ipc::UnixSocket socket(io);
  socket.assign(boost::asio::local::stream_protocol(), fds[0]);
  ipc::IpcConnection connection(std::move(socket));

  auto keyboard = u::open_virtual_keyboard(port);
  auto mouse = u::open_virtual_mouse(port, ranges.get());
  if (!keyboard || !mouse) std::abort();

  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    std::span<const std::uint8_t> frame = rest;
    if (rest.size() >= 2) {
      const std::size_t length = (std::size_t(rest[0]) << 8) | rest[1];
      if (length + 2 <= rest.size()) {
        frame = rest.subspan(2, length);
        rest = rest.subspan(2 + length);
      } else {
        frame = rest.subspan(2);
        rest = {};
      }
    } else {
      rest = {};
    }
    auto value = ipc::decode_frame(frame);
    if (!value) continue;
    if (const auto* request = value->get<ipc::data::Keyboard>()) {
      check_trace(request->value);
      const ipc::DataKeyboard copy = request->value;
      boost::asio::co_spawn(io, u::handle_keyboard(connection, *keyboard, copy, deps),
                            boost::asio::detached);
      io.restart();
      io.run();
      drain(fds[1]);
    } else if (const auto* m = value->get<ipc::data::Mouse>()) {
      const auto before = port.events(1).size();
      if (std::holds_alternative<ipc::mouse::Refresh>(m->value.value)) continue;
      u::handle_mouse(*mouse, m->value);
      // A wheel request writes at most its clamp of steps (a record and a report each).
      if (port.events(1).size() - before > 2 * u::kMaxScrollSteps) std::abort();
    } else if (const auto* c = value->get<ipc::data::Control>()) {
      const auto& r = std::get<ipc::control::Resolution>(c->value.value);
      ranges.set(u::AxisRanges{r.minx, r.maxx, r.miny, r.maxy});
    }
  }
  connection.close();
  ::close(fds[1]);
  return 0;
}
