#include "src/server/uinput/fake_uinput_port.h"

#include <fmt/format.h>

#include <cstring>

namespace libquorvane::server::uinput::testing {

namespace {

std::string request_name(unsigned long request) {
  switch (request) {
    case UI_SET_EVBIT:
      return "UI_SET_EVBIT";
    case UI_SET_KEYBIT:
      return "UI_SET_KEYBIT";
    case UI_SET_LEDBIT:
      return "UI_SET_LEDBIT";
    case UI_SET_MSCBIT:
      return "UI_SET_MSCBIT";
    case UI_SET_ABSBIT:
      return "UI_SET_ABSBIT";
    case UI_SET_RELBIT:
      return "UI_SET_RELBIT";
    default:
      return fmt::format("ioctl {:#x}", request);
  }
}

std::string type_name(std::uint16_t type) {
  switch (type) {
    case EV_SYN:
      return "EV_SYN";
    case EV_KEY:
      return "EV_KEY";
    case EV_REL:
      return "EV_REL";
    case EV_ABS:
      return "EV_ABS";
    case EV_MSC:
      return "EV_MSC";
    case EV_LED:
      return "EV_LED";
    default:
      return fmt::format("EV_{}", type);
  }
}

}  // namespace

std::string event_text(const input_event& event) {
  return fmt::format("{} {} {}", type_name(event.type), event.code, event.value);
}

void FakeUinputPort::fail_at(std::string step, int nth, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[step] = Failure{counts_[step] + nth, std::move(error), false};
}
void FakeUinputPort::fail_always(std::string step, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[step] = Failure{0, std::move(error), true};
}
void FakeUinputPort::short_write(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  short_write_ = bytes;
}
void FakeUinputPort::set_sysname_bytes(std::string bytes) {
  std::lock_guard lock(mutex_);
  sysname_bytes_ = std::move(bytes);
}
void FakeUinputPort::omit_event_entry(bool omit) {
  std::lock_guard lock(mutex_);
  omit_event_entry_ = omit;
}

std::vector<std::string> FakeUinputPort::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<FakeDevice> FakeUinputPort::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}
std::size_t FakeUinputPort::device_count() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}
std::vector<std::string> FakeUinputPort::events(std::size_t index) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (index < devices_.size()) {
    for (const auto& e : devices_[index].events) out.push_back(event_text(e));
  }
  return out;
}
void FakeUinputPort::set_leds(std::size_t index, LedBits leds) {
  std::lock_guard lock(mutex_);
  if (index < devices_.size()) devices_[index].leds = leds;
}
void FakeUinputPort::set_key(std::size_t index, int code, bool down) {
  std::lock_guard lock(mutex_);
  if (index >= devices_.size() || code < 0 || code >= 768) return;
  auto& byte = devices_[index].keys[code / 8];
  const auto bit = static_cast<std::uint8_t>(1u << (code % 8));
  byte = down ? (byte | bit) : (byte & ~bit);
}
void FakeUinputPort::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakeUinputPort::wait_until(const std::function<bool(const FakeUinputPort&)>& ready) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ready(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A change wakes the wait; the state may also change between a note and its effect.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<base::Error> FakeUinputPort::step_fails(const std::string& step) {
  const int count = ++counts_[step];
  auto it = failures_.find(step);
  if (it == failures_.end()) return std::nullopt;
  if (it->second.always || it->second.nth == count) {
    base::Error error(it->second.error, base::ErrorKind::kIo);
    if (!it->second.always) failures_.erase(it);
    return error;
  }
  return std::nullopt;
}

void FakeUinputPort::note(std::string line) {
  calls_.push_back(std::move(line));
  changed_.notify_all();
}

FakeDevice* FakeUinputPort::by_fd(int fd) {
  for (auto& device : devices_) {
    if (device.fd == fd || device.event_fd == fd) return &device;
  }
  return nullptr;
}

base::Result<int> FakeUinputPort::open_uinput() {
  std::lock_guard lock(mutex_);
  if (auto e = step_fails("open")) {
    note("open /dev/uinput failed");
    return std::unexpected(*e);
  }
  FakeDevice device;
  device.fd = next_fd_++;
  device.sysname = fmt::format("input{}", device.fd);
  devices_.push_back(device);
  note("open /dev/uinput");
  return device.fd;
}

base::Result<void> FakeUinputPort::set_bit(int fd, unsigned long request, int value) {
  std::lock_guard lock(mutex_);
  const std::string name = request_name(request);
  note(fmt::format("{} {}", name, value));
  if (auto e = step_fails(name)) return std::unexpected(*e);
  if (auto* device = by_fd(fd)) device->bits[request].insert(value);
  return {};
}

base::Result<void> FakeUinputPort::abs_setup(int fd, const uinput_abs_setup& setup) {
  std::lock_guard lock(mutex_);
  note(fmt::format("UI_ABS_SETUP {} {} {}", setup.code, setup.absinfo.minimum,
                   setup.absinfo.maximum));
  if (auto e = step_fails("UI_ABS_SETUP")) return std::unexpected(*e);
  if (auto* device = by_fd(fd)) device->abs.push_back(setup);
  return {};
}

base::Result<void> FakeUinputPort::dev_setup(int fd, const uinput_setup& setup) {
  std::lock_guard lock(mutex_);
  note(fmt::format("UI_DEV_SETUP {:#06x} {:#06x} {:#06x} {:#06x} {}", setup.id.bustype,
                   setup.id.vendor, setup.id.product, setup.id.version, setup.name));
  if (auto e = step_fails("UI_DEV_SETUP")) return std::unexpected(*e);
  if (auto* device = by_fd(fd)) device->setup = setup;
  return {};
}

base::Result<void> FakeUinputPort::dev_create(int fd) {
  std::lock_guard lock(mutex_);
  note("UI_DEV_CREATE");
  if (auto e = step_fails("UI_DEV_CREATE")) return std::unexpected(*e);
  if (auto* device = by_fd(fd)) device->created = true;
  return {};
}

base::Result<void> FakeUinputPort::dev_destroy(int fd) {
  std::lock_guard lock(mutex_);
  note("UI_DEV_DESTROY");
  if (auto* device = by_fd(fd)) device->destroyed = true;
  return {};
}

base::Result<std::string> FakeUinputPort::sysname(int fd) {
  std::lock_guard lock(mutex_);
  note("UI_GET_SYSNAME");
  if (auto e = step_fails("UI_GET_SYSNAME")) return std::unexpected(*e);
  if (sysname_bytes_) return *sysname_bytes_;
  auto* device = by_fd(fd);
  return device ? device->sysname : std::string();
}

base::Result<std::vector<std::string>> FakeUinputPort::list_dir(const std::string& path) {
  std::lock_guard lock(mutex_);
  note("list_dir " + path);
  if (auto e = step_fails("list_dir")) return std::unexpected(*e);
  const std::string prefix = "/sys/devices/virtual/input/";
  for (const auto& device : devices_) {
    if (path == prefix + device.sysname) {
      std::vector<std::string> names{"capabilities", "name"};
      if (!omit_event_entry_) names.push_back(fmt::format("event{}", device.fd));
      return names;
    }
  }
  return base::make_error("No such file or directory", base::ErrorKind::kNotFound);
}

base::Result<int> FakeUinputPort::open_event_node(const std::string& path) {
  std::lock_guard lock(mutex_);
  note("open " + path);
  if (auto e = step_fails("open_event")) return std::unexpected(*e);
  for (auto& device : devices_) {
    if (path == fmt::format("/dev/input/event{}", device.fd)) {
      device.event_fd = next_fd_++;
      return device.event_fd;
    }
  }
  return base::make_error("No such file or directory", base::ErrorKind::kNotFound);
}

base::Result<std::size_t> FakeUinputPort::write(int fd, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (auto e = step_fails("write")) {
    changed_.notify_all();
    return std::unexpected(*e);
  }
  std::size_t n = bytes.size();
  if (short_write_) {
    n = std::min(n, *short_write_);
    short_write_.reset();
  }
  auto* device = by_fd(fd);
  if (device == nullptr) return base::make_error("Bad file descriptor", base::ErrorKind::kIo);
  const std::size_t whole = n / sizeof(input_event);
  for (std::size_t i = 0; i < whole; ++i) {
    input_event event;
    std::memcpy(&event, bytes.data() + i * sizeof(input_event), sizeof event);
    device->events.push_back(event);
    if (event.type == EV_KEY && event.code < 768) {
      auto& byte = device->keys[event.code / 8];
      const auto bit = static_cast<std::uint8_t>(1u << (event.code % 8));
      byte = event.value != 0 ? (byte | bit) : (byte & ~bit);
    }
  }
  changed_.notify_all();
  return n;
}

base::Result<KeyBits> FakeUinputPort::key_bits(int fd) {
  std::lock_guard lock(mutex_);
  if (auto e = step_fails("EVIOCGKEY")) return std::unexpected(*e);
  auto* device = by_fd(fd);
  if (device == nullptr) return base::make_error("Bad file descriptor", base::ErrorKind::kIo);
  return device->keys;
}

base::Result<LedBits> FakeUinputPort::led_bits(int fd) {
  std::lock_guard lock(mutex_);
  if (auto e = step_fails("EVIOCGLED")) return std::unexpected(*e);
  auto* device = by_fd(fd);
  if (device == nullptr) return base::make_error("Bad file descriptor", base::ErrorKind::kIo);
  return device->leds;
}

void FakeUinputPort::close(int fd) {
  std::lock_guard lock(mutex_);
  note(fmt::format("close {}", fd));
  for (auto& device : devices_) {
    if (device.fd == fd) device.closed = true;
    if (device.event_fd == fd) device.event_closed = true;
  }
}

void FakeUinputPort::pause(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  note(fmt::format("pause {}ms", duration.count()));
}

}  // namespace libquorvane::server::uinput::testing
