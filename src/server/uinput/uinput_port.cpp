#include "src/server/uinput/uinput_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace libquorvane::server::uinput {

namespace {

std::unexpected<base::Error> system_error(int code) {
  return base::make_error(std::system_category().message(code), base::ErrorKind::kIo);
}

base::Result<void> check(int result) {
  if (result < 0) return system_error(errno);
  return {};
}

class KernelPort final : public UinputPort {
 public:
  base::Result<int> open_uinput() override {
    const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    return fd;
  }
  base::Result<void> set_bit(int fd, unsigned long request, int value) override {
    return check(::ioctl(fd, request, value));
  }
  base::Result<void> abs_setup(int fd, const uinput_abs_setup& setup) override {
    return check(::ioctl(fd, UI_ABS_SETUP, &setup));
  }
  base::Result<void> dev_setup(int fd, const uinput_setup& setup) override {
    return check(::ioctl(fd, UI_DEV_SETUP, &setup));
  }
  base::Result<void> dev_create(int fd) override { return check(::ioctl(fd, UI_DEV_CREATE)); }
  base::Result<void> dev_destroy(int fd) override { return check(::ioctl(fd, UI_DEV_DESTROY)); }
  base::Result<std::string> sysname(int fd) override {
    char name[32] = {};
    if (::ioctl(fd, UI_GET_SYSNAME(sizeof name), name) < 0) return system_error(errno);
    return std::string(name, ::strnlen(name, sizeof name));
  }
  base::Result<std::vector<std::string>> list_dir(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return system_error(errno);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
  }
  base::Result<int> open_event_node(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    return fd;
  }
  base::Result<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return system_error(errno);
    return static_cast<std::size_t>(n);
  }
  base::Result<KeyBits> key_bits(int fd) override {
    KeyBits bits{};
    if (::ioctl(fd, EVIOCGKEY(bits.size()), bits.data()) < 0) return system_error(errno);
    return bits;
  }
  base::Result<LedBits> led_bits(int fd) override {
    LedBits bits{};
    if (::ioctl(fd, EVIOCGLED(bits.size()), bits.data()) < 0) return system_error(errno);
    return bits;
  }
  void close(int fd) override {
    if (fd >= 0) ::close(fd);
  }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

UinputPort& kernel_uinput_port() {
  static KernelPort port;
  return port;
}

input_event make_event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

base::Result<void> write_all_events(UinputPort& port, int fd, std::span<const input_event> events) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(events.data());
  std::size_t left = events.size_bytes();
  while (left > 0) {
    auto written = port.write(fd, {bytes, left});
    if (!written) {
      if (written.error().message() == std::system_category().message(EINTR)) continue;
      return std::unexpected(written.error());
    }
    if (*written == 0)
      return base::make_error("failed to write whole buffer", base::ErrorKind::kIo);
    bytes += *written;
    left -= *written;
  }
  return {};
}

}  // namespace libquorvane::server::uinput
