#pragma once

// A recording uinput port: every call as a text line, the devices made with their setup records,
// capability bits and written events, key and LED bitmaps (keys follow the written EV_KEY
// events), and a failure at a chosen step.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/server/uinput/uinput_port.h"

namespace libquorvane::server::uinput::testing {

struct FakeDevice {
  int fd = -1;        // the uinput descriptor
  int event_fd = -1;  // the event node's descriptor, once opened
  std::string sysname;
  std::optional<uinput_setup> setup;
  std::map<unsigned long, std::set<int>> bits;  // by request (UI_SET_EVBIT ...)
  std::vector<uinput_abs_setup> abs;
  bool created = false;
  bool destroyed = false;
  bool closed = false;
  bool event_closed = false;
  std::vector<input_event> events;
  KeyBits keys{};
  LedBits leds{};
  std::string name() const { return setup ? std::string(setup->name) : std::string(); }
};

// One event as "EV_KEY 30 1", "EV_SYN 0 0", "EV_REL 8 -1".
std::string event_text(const input_event& event);

class FakeUinputPort final : public UinputPort {
 public:
  // The `nth` (1-based) call named `step` ("open", "UI_SET_EVBIT", "UI_SET_KEYBIT",
  // "UI_ABS_SETUP", "UI_DEV_SETUP", "UI_DEV_CREATE", "UI_GET_SYSNAME", "list_dir",
  // "open_event", "write", "EVIOCGKEY", "EVIOCGLED") from now on fails with `error`.
  void fail_at(std::string step, int nth = 1, std::string error = "Operation not permitted");
  // Every call named `step` from now on fails.
  void fail_always(std::string step, std::string error = "Operation not permitted");
  // The next write of a device writes only `bytes` bytes.
  void short_write(std::size_t bytes);
  // A sysname that is not UTF-8, or a device directory without an event entry.
  void set_sysname_bytes(std::string bytes);
  void omit_event_entry(bool omit);

  // The calls so far, one line each ("UI_SET_EVBIT 1", "UI_DEV_CREATE", "pause 300ms").
  std::vector<std::string> calls() const;
  std::vector<FakeDevice> devices() const;
  // The events written to device `index` so far, as text.
  std::vector<std::string> events(std::size_t index) const;
  void set_leds(std::size_t index, LedBits leds);
  void set_key(std::size_t index, int code, bool down);
  void clear_calls();
  // Waits (5 s at most) until `ready` holds for the recorded state.
  bool wait_until(const std::function<bool(const FakeUinputPort&)>& ready) const;
  std::size_t device_count() const;

  base::Result<int> open_uinput() override;
  base::Result<void> set_bit(int fd, unsigned long request, int value) override;
  base::Result<void> abs_setup(int fd, const uinput_abs_setup& setup) override;
  base::Result<void> dev_setup(int fd, const uinput_setup& setup) override;
  base::Result<void> dev_create(int fd) override;
  base::Result<void> dev_destroy(int fd) override;
  base::Result<std::string> sysname(int fd) override;
  base::Result<std::vector<std::string>> list_dir(const std::string& path) override;
  base::Result<int> open_event_node(const std::string& path) override;
  base::Result<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override;
  base::Result<KeyBits> key_bits(int fd) override;
  base::Result<LedBits> led_bits(int fd) override;
  void close(int fd) override;
  void pause(std::chrono::milliseconds duration) override;

 private:
  std::optional<base::Error> step_fails(const std::string& step);
  void note(std::string line);
  FakeDevice* by_fd(int fd);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<FakeDevice> devices_;
  std::map<std::string, int> counts_;
  struct Failure {
    int nth;
    std::string error;
    bool always;
  };
  std::map<std::string, Failure> failures_;
  std::optional<std::size_t> short_write_;
  std::optional<std::string> sysname_bytes_;
  bool omit_event_entry_ = false;
  int next_fd_ = 100;
};

}  // namespace libquorvane::server::uinput::testing
