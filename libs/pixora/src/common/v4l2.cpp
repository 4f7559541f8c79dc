#include "libs/pixora/src/common/v4l2.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "libs/base/utf8_text.h"

namespace pixora::common {

namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

base::Error call_failed(std::string_view call) {
  const int error = errno;
  return base::Error(fmt::format("{}: {}", call, errno_text(error)), base::ErrorKind::kIo);
}

class SystemV4l2 final : public V4l2Syscalls {
 public:
  base::Result<std::vector<std::string>> device_paths() override {
    std::vector<std::pair<std::uint32_t, std::string>> found;
    DIR* dir = ::opendir("/dev");
    if (!dir) return std::unexpected(call_failed("/dev"));
    {
      while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with("video")) continue;
        const std::string_view digits = name.substr(5);
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
          continue;
        found.emplace_back(static_cast<std::uint32_t>(std::stoul(std::string(digits))),
                           "/dev/" + std::string(name));
      }
      ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [number, path] : found) paths.push_back(std::move(path));
    return paths;
  }
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int result;
    do {
      result = ::ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
  }
  void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) override {
    return ::mmap(addr, length, prot, flags, fd, offset);
  }
  int munmap(void* addr, std::size_t length) override { return ::munmap(addr, length); }
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override {
    return ::poll(fds, count, timeout_ms);
  }
};

// The text of a name field the driver fills, up to its first NUL, as UTF-8 (it goes into the
// peer's display list). The driver cuts a longer name where the field ends, whatever its
// characters: a character left unfinished there is dropped. Any other byte that is not UTF-8
// becomes U+FFFD.
std::string text_of(const std::uint8_t* bytes, std::size_t size) {
  const auto* end = std::find(bytes, bytes + size, 0);
  std::string_view text(reinterpret_cast<const char*>(bytes),
                        static_cast<std::size_t>(end - bytes));
  if (text.size() + 1 >= size) {
    for (std::size_t i = 0; i < text.size();) {
      const base::Utf8Char c = base::utf8_char_at(text, i);
      if (c.cut_short) {
        text = text.substr(0, i);
        break;
      }
      i += c.length;
    }
  }
  return base::utf8_lossy(text);
}

std::uint32_t capture_caps(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// The index of a device file: what follows "/dev/video", a number when it is all digits.
CameraIndex index_of_path(const std::string& path) {
  constexpr std::string_view kPrefix = "/dev/video";
  const std::string rest =
      path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : path.substr(path.rfind('/') + 1);
  if (!rest.empty() && rest.size() <= 9 &&
      std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return static_cast<std::uint32_t>(std::stoul(rest));
  return rest;
}

}  // namespace

V4l2Syscalls& system_v4l2_syscalls() {
  static SystemV4l2 sys;
  return sys;
}

std::string camera_index_text(const CameraIndex& index) {
  if (const auto* number = std::get_if<std::uint32_t>(&index)) return std::to_string(*number);
  return std::get<std::string>(index);
}

std::string camera_device_path(const CameraIndex& index) {
  return "/dev/video" + camera_index_text(index);
}

std::string fourcc_text(std::uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

base::Result<std::vector<V4l2CameraInfo>> v4l2_query_cameras(V4l2Syscalls& sys) {
  std::vector<V4l2CameraInfo> cameras;
  auto paths = sys.device_paths();
  if (!paths) return std::unexpected(paths.error());
  for (const auto& path : *paths) {
    const int fd = sys.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // A device that cannot be opened now (busy, no permission) is not offered.
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool ok = sys.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    sys.close(fd);
    if (!ok) continue;
    const std::uint32_t caps = capture_caps(cap);
    // Metadata nodes of the same camera have no capture capability.
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
    cameras.push_back({text_of(cap.card, sizeof cap.card), index_of_path(path)});
  }
  return cameras;
}

base::Result<std::unique_ptr<V4l2Camera>> V4l2Camera::open(V4l2Syscalls& sys,
                                                           const std::string& path,
                                                           std::span<const std::uint32_t> wanted) {
  const int fd = sys.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(call_failed(fmt::format("open {}", path)));
  std::unique_ptr<V4l2Camera> camera(new V4l2Camera(sys, fd));
  if (auto negotiated = camera->negotiate(wanted); !negotiated)
    return std::unexpected(negotiated.error());
  return camera;
}

base::Result<void> V4l2Camera::negotiate(std::span<const std::uint32_t> wanted) {
  v4l2_capability cap{};
  if (sys_.ioctl(fd_, VIDIOC_QUERYCAP, &cap) != 0)
    return std::unexpected(call_failed("VIDIOC_QUERYCAP"));
  const std::uint32_t caps = capture_caps(cap);
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
    return base::make_error("not a streaming video capture device");

  std::vector<std::uint32_t> offered;
  // A driver lists a handful of formats; the bound only guards against one that never ends.
  for (std::uint32_t i = 0; i < 256; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (sys_.ioctl(fd_, VIDIOC_ENUM_FMT, &desc) != 0) break;
    offered.push_back(desc.pixelformat);
  }
  const auto chosen = std::find_if(wanted.begin(), wanted.end(), [&](std::uint32_t code) {
    return std::find(offered.begin(), offered.end(), code) != offered.end();
  });
  if (chosen == wanted.end()) {
    std::string listed;
    for (auto code : offered) listed += (listed.empty() ? "" : ", ") + fourcc_text(code);
    return base::make_error(fmt::format("no supported frame format (the camera offers: {})",
                                        listed.empty() ? "none" : listed));
  }

  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (sys_.ioctl(fd_, VIDIOC_G_FMT, &fmt) != 0) return std::unexpected(call_failed("VIDIOC_G_FMT"));
  fmt.fmt.pix.pixelformat = *chosen;
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  if (sys_.ioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) return std::unexpected(call_failed("VIDIOC_S_FMT"));
  if (fmt.fmt.pix.pixelformat != *chosen)
    return base::make_error(fmt::format("the camera set {} instead of {}",
                                        fourcc_text(fmt.fmt.pix.pixelformat),
                                        fourcc_text(*chosen)));
  if (fmt.fmt.pix.width == 0 || fmt.fmt.pix.height == 0)
    return base::make_error("the camera reports an empty frame size");
  format_.fourcc = fmt.fmt.pix.pixelformat;
  format_.width = fmt.fmt.pix.width;
  format_.height = fmt.fmt.pix.height;
  format_.bytes_per_line = fmt.fmt.pix.bytesperline;
  return {};
}

V4l2Camera::~V4l2Camera() {
  stop_stream();
  sys_.close(fd_);
}

base::Result<void> V4l2Camera::open_stream() {
  if (streaming_) return {};
  v4l2_requestbuffers request{};
  request.count = 4;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (sys_.ioctl(fd_, VIDIOC_REQBUFS, &request) != 0)
    return std::unexpected(call_failed("VIDIOC_REQBUFS"));
  if (request.count == 0 || request.count > 32)
    return base::make_error(fmt::format("the camera gave {} buffers", request.count));
  buffers_.reserve(request.count);
  auto fail = [this](base::Error error) -> base::Result<void> {
    stop_stream();
    return std::unexpected(std::move(error));
  };
  for (std::uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (sys_.ioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) return fail(call_failed("VIDIOC_QUERYBUF"));
    if (buffer.length == 0) return fail(base::Error("the camera gave an empty buffer"));
    void* data = sys_.mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                           static_cast<off_t>(buffer.m.offset));
    if (data == MAP_FAILED) return fail(call_failed("mmap"));
    buffers_.push_back({data, buffer.length});
  }
  for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (sys_.ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) return fail(call_failed("VIDIOC_QBUF"));
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (sys_.ioctl(fd_, VIDIOC_STREAMON, &type) != 0) return fail(call_failed("VIDIOC_STREAMON"));
  streaming_ = true;
  return {};
}

void V4l2Camera::stop_stream() {
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    sys_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  for (const auto& mapping : buffers_) sys_.munmap(mapping.data, mapping.length);
  if (!buffers_.empty()) {
    buffers_.clear();
    v4l2_requestbuffers release{};
    release.count = 0;
    release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    release.memory = V4L2_MEMORY_MMAP;
    sys_.ioctl(fd_, VIDIOC_REQBUFS, &release);
  }
}

base::Result<void> V4l2Camera::next_frame(std::vector<std::uint8_t>& out, int timeout_ms) {
  if (!streaming_) return base::make_error("the stream is not open");
  pollfd waiter{fd_, POLLIN, 0};
  const int ready = sys_.poll(&waiter, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return base::make_error("interrupted", base::ErrorKind::kTimeout);
    auto error = call_failed("poll");
    stop_stream();
    return std::unexpected(error);
  }
  if (ready == 0)
    return base::make_error("timed out waiting for a frame", base::ErrorKind::kTimeout);
  if (waiter.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    stop_stream();
    return base::make_error("the camera stopped delivering", base::ErrorKind::kIo);
  }
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (sys_.ioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
    if (errno == EAGAIN) return base::make_error("no frame ready", base::ErrorKind::kTimeout);
    auto error = call_failed("VIDIOC_DQBUF");
    stop_stream();
    return std::unexpected(error);
  }
  base::Result<void> result;
  if (buffer.index >= buffers_.size()) {
    // Nothing of ours to give back: the driver is confused, start again.
    stop_stream();
    return base::make_error(
        fmt::format("the camera returned buffer {} of {}", buffer.index, buffers_.size()));
  }
  const Mapping& mapping = buffers_[buffer.index];
  if (buffer.flags & V4L2_BUF_FLAG_ERROR) {
    result = base::make_error("the camera flagged the frame as damaged");
  } else if (buffer.bytesused > mapping.length) {
    result = base::make_error(fmt::format("the camera filled {} bytes of a {}-byte buffer",
                                          buffer.bytesused, mapping.length));
  } else {
    const auto* bytes = static_cast<const std::uint8_t*>(mapping.data);
    out.assign(bytes, bytes + buffer.bytesused);
  }
  if (sys_.ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
    auto error = call_failed("VIDIOC_QBUF");
    stop_stream();
    return std::unexpected(error);
  }
  return result;
}

}  // namespace pixora::common
