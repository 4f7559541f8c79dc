#pragma once

// A V4L2 device for tests: answers the layer's calls the way a camera driver does, from a
// scripted device record, and counts what was opened and mapped so a test can see that
// everything is released.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/pixora/src/common/v4l2.h"

namespace pixora::common::testing {

struct FakeCameraDevice {
  std::string path = "/dev/video0";
  std::string name = "Fake Camera";
  bool capture = true;
  std::vector<std::uint32_t> formats;
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  // The row pitch the driver reports; 0 gives the packed pitch of the format.
  std::uint32_t bytes_per_line = 0;
  // The frames DQBUF hands out in turn; the last one repeats.
  std::deque<std::vector<std::uint8_t>> frames;
  // Faults: the device cannot be opened; STREAMON fails; the next DQBUF fails with this errno;
  // DQBUF claims this many bytes used whatever the frame (0: the frame's size).
  bool fail_open = false;
  bool fail_streamon = false;
  int fail_next_dqbuf = 0;
  std::uint32_t claim_bytes_used = 0;
  // The mapped length of each buffer (0: the format's image size, at least the largest frame).
  std::uint32_t buffer_length = 0;
};

class FakeV4l2 final : public V4l2Syscalls {
 public:
  FakeCameraDevice& add(FakeCameraDevice device);
  FakeCameraDevice& device(const std::string& path);
  // Listing the devices fails (as when /dev cannot be read).
  bool fail_listing = false;

  base::Result<std::vector<std::string>> device_paths() override;
  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* addr, std::size_t length) override;
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override;

  int open_descriptors() const;
  int mapped_buffers() const;
  int stream_starts(const std::string& path) const;

 private:
  struct Open {
    std::string path;
    std::uint32_t pixelformat = 0;
    std::vector<std::vector<std::uint8_t>> buffers;
    std::deque<std::uint32_t> queued;
    bool streaming = false;
  };
  static std::size_t image_size(const FakeCameraDevice& device, std::uint32_t pixelformat);
  static std::uint32_t pitch(const FakeCameraDevice& device, std::uint32_t pixelformat);

  mutable std::mutex mutex_;
  std::map<std::string, FakeCameraDevice> devices_;
  std::vector<std::string> order_;
  std::map<int, Open> open_;
  std::map<std::string, int> stream_starts_;
  int mapped_ = 0;
  int next_fd_ = 100;
};

}  // namespace pixora::common::testing
