#pragma once

// What the uinput services need of the kernel: the uinput device node and its ioctls, the
// device's event node with its key and LED state, and event writes. The kernel port issues
// the calls; tests hand in a recording one (fake_uinput_port.h).

#include <linux/input.h>
#include <linux/uinput.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::server::uinput {

// 768 key bits and the LED bits, as EVIOCGKEY and EVIOCGLED give them.
using KeyBits = std::array<std::uint8_t, 96>;
using LedBits = std::array<std::uint8_t, 2>;

class UinputPort {
 public:
  virtual ~UinputPort() = default;

  // "/dev/uinput", write-only and non-blocking.
  virtual base::Result<int> open_uinput() = 0;
  // UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_LEDBIT, UI_SET_MSCBIT, UI_SET_ABSBIT, UI_SET_RELBIT.
  virtual base::Result<void> set_bit(int fd, unsigned long request, int value) = 0;
  virtual base::Result<void> abs_setup(int fd, const uinput_abs_setup& setup) = 0;
  virtual base::Result<void> dev_setup(int fd, const uinput_setup& setup) = 0;
  virtual base::Result<void> dev_create(int fd) = 0;
  virtual base::Result<void> dev_destroy(int fd) = 0;
  // UI_GET_SYSNAME: the bytes before the first NUL of the 32-byte answer.
  virtual base::Result<std::string> sysname(int fd) = 0;
  // The entry names of a directory ("/sys/devices/virtual/input/input7").
  virtual base::Result<std::vector<std::string>> list_dir(const std::string& path) = 0;
  // An event node, read-only and non-blocking.
  virtual base::Result<int> open_event_node(const std::string& path) = 0;
  // One write call: the bytes written, or the system error.
  virtual base::Result<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) = 0;
  virtual base::Result<KeyBits> key_bits(int fd) = 0;
  virtual base::Result<LedBits> led_bits(int fd) = 0;
  virtual void close(int fd) = 0;
  // A blocking pause of the service thread.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// The process's kernel port.
UinputPort& kernel_uinput_port();

// One event record with a zero time stamp.
input_event make_event(std::uint16_t type, std::uint16_t code, std::int32_t value);

// Writes the records completely (a write cut short or interrupted goes on with the rest).
base::Result<void> write_all_events(UinputPort& port, int fd, std::span<const input_event> events);

}  // namespace libquorvane::server::uinput
