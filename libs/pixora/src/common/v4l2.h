#pragma once

// A thin Video4Linux2 layer for cameras: the device listing, format negotiation, memory-mapped
// streaming and the frame wait, all through a seam of the five system calls it makes, so tests
// drive it with a fake device.
//
// Hostile input: a driver (or a fake) may report any sizes. Every size it reports is checked
// before it is used: a buffer the driver says it filled beyond its mapped length is refused, and
// the frame bytes handed out never reach past the mapping.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/result.h"

namespace pixora::common {

// The system calls of the layer; each returns as its namesake does and leaves errno set.
class V4l2Syscalls {
 public:
  virtual ~V4l2Syscalls() = default;
  // The device file names present now ("/dev/video0", ...), in the order of their numbers.
  virtual base::Result<std::vector<std::string>> device_paths() = 0;
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* addr, std::size_t length) = 0;
  virtual int poll(struct pollfd* fds, nfds_t count, int timeout_ms) = 0;
};

// The kernel's calls; device_paths lists /dev/video<number>.
V4l2Syscalls& system_v4l2_syscalls();

// A camera's index: the number of its device file, or the file's own name where it has none.
using CameraIndex = std::variant<std::uint32_t, std::string>;
std::string camera_index_text(const CameraIndex& index);
// "/dev/video" followed by the index.
std::string camera_device_path(const CameraIndex& index);

struct V4l2CameraInfo {
  std::string name;
  CameraIndex index;
};

// The devices that capture video, each opened once to read its name.
base::Result<std::vector<V4l2CameraInfo>> v4l2_query_cameras(V4l2Syscalls& sys);

// The fourcc code of four characters ("MJPG" is V4L2_PIX_FMT_MJPEG).
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}
std::string fourcc_text(std::uint32_t code);

// The negotiated format of an open camera.
struct CameraFormat {
  std::uint32_t fourcc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes from one row to the next (of the first plane); 0 when the format has no rows (MJPEG).
  std::uint32_t bytes_per_line = 0;
};

class V4l2Camera {
 public:
  // Opens the device and sets the first of `wanted` (in that order of preference) that it
  // offers, at the size it is set to now.
  static base::Result<std::unique_ptr<V4l2Camera>> open(V4l2Syscalls& sys, const std::string& path,
                                                        std::span<const std::uint32_t> wanted);
  ~V4l2Camera();
  V4l2Camera(const V4l2Camera&) = delete;
  V4l2Camera& operator=(const V4l2Camera&) = delete;

  const CameraFormat& format() const { return format_; }

  bool stream_open() const { return streaming_; }
  // Maps the driver's buffers, queues them and starts streaming.
  base::Result<void> open_stream();
  // Stops streaming and releases the buffers; errors are ignored (the device may be gone).
  void stop_stream();

  // Waits up to `timeout_ms` for the next filled buffer and copies its bytes into `out`; the
  // buffer goes back to the driver at once. A device failure closes the stream, so that the
  // next open_stream starts afresh.
  base::Result<void> next_frame(std::vector<std::uint8_t>& out, int timeout_ms = 2000);

 private:
  V4l2Camera(V4l2Syscalls& sys, int fd) : sys_(sys), fd_(fd) {}
  base::Result<void> negotiate(std::span<const std::uint32_t> wanted);

  struct Mapping {
    void* data = nullptr;
    std::size_t length = 0;
  };

  V4l2Syscalls& sys_;
  int fd_;
  CameraFormat format_;
  std::vector<Mapping> buffers_;
  bool streaming_ = false;
};

}  // namespace pixora::common
