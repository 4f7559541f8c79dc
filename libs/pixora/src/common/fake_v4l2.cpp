/*
 * Emulates in memory the calls a capture client makes on a video node. Device records are keyed by
 * path, while each descriptor has its own format, buffers, queue and streaming flag, so two opens
 * of one path share the scripted frames but not the buffers. A client chooses a format, requests
 * buffers, maps and queues them, starts the stream and then dequeues filled ones. Every public
 * method takes the one mutex, and failing system calls set errno as the real ones do.
 */
#include "libs/pixora/src/common/fake_v4l2.h"

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libs/pixora/src/common/camera_frame.h"

namespace pixora::common::testing {

FakeCameraDevice& FakeV4l2::add(FakeCameraDevice device) {
  std::lock_guard lock(mutex_);
  // Copied out first, because the record is moved from below while its path still serves as the
  // key.
  const std::string path = device.path;
  // Adding a path again replaces its record but keeps its place in the listing. Descriptors
  // already open on it see the new record, since they look it up by path on each call.
  if (!devices_.contains(path)) order_.push_back(path);
  return devices_[path] = std::move(device);
}

FakeCameraDevice& FakeV4l2::device(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range for a path that was never added. The reference survives later adds,
  // as map nodes do not move, but the caller uses it outside the lock.
  return devices_.at(path);
}

base::Result<std::vector<std::string>> FakeV4l2::device_paths() {
  std::lock_guard lock(mutex_);
  if (fail_listing) return base::make_error("/dev: Permission denied");
  return order_;
}

int FakeV4l2::open(const char* path, int) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(path);
  if (it == devices_.end()) {
    errno = ENOENT;
    return -1;
  }
  if (it->second.fail_open) {
    errno = EBUSY;
    return -1;
  }
  // Numbers count up from 100 and are not reused, so a call on a closed descriptor gets EBADF
  // instead of reaching a newer open.
  const int fd = next_fd_++;
  open_[fd].path = path;
  return fd;
}

int FakeV4l2::close(int fd) {
  std::lock_guard lock(mutex_);
  // Erasing the entry frees its buffers, so pointers from mmap end here; mapped_ still waits for
  // the munmap calls.
  if (open_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

std::uint32_t FakeV4l2::pitch(const FakeCameraDevice& device, std::uint32_t pixelformat) {
  if (device.bytes_per_line) return device.bytes_per_line;
  switch (pixelformat) {
    case kFourccYuyv:
      // Two pixels share four bytes, so an odd width rounds up: width 5 gives (5 + 1) / 2 * 4 =
      // 12.
      return (device.width + 1) / 2 * 4;
    case kFourccNv12:
      return device.width;
    case kFourccRgb3:
      return device.width * 3;
    default:
      return 0;
  }
}

std::size_t FakeV4l2::image_size(const FakeCameraDevice& device, std::uint32_t pixelformat) {
  const std::size_t p = pitch(device, pixelformat);
  // Full luma rows plus half as many chroma rows, rounded up: pitch 640 and height 480 give 307200
  // + 153600 = 460800.
  if (pixelformat == kFourccNv12) return p * device.height + p * ((device.height + 1) / 2);
  // A compressed image has no packed pitch (pitch gives 0), so two bytes per pixel serve as its
  // size.
  if (pixelformat == kFourccMjpeg) return std::size_t{device.width} * device.height * 2;
  return p * device.height;
}

int FakeV4l2::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(fd);
  if (it == open_.end()) {
    errno = EBADF;
    return -1;
  }
  Open& state = it->second;
  FakeCameraDevice& device = devices_.at(state.path);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      std::memset(cap, 0, sizeof *cap);
      // Copying at most one byte less than the field leaves the last zero from memset as the
      // terminator, however long the name is.
      std::strncpy(reinterpret_cast<char*>(cap->card), device.name.c_str(), sizeof cap->card - 1);
      cap->device_caps =
          device.capture ? (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) : V4L2_CAP_META_CAPTURE;
      cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* desc = static_cast<v4l2_fmtdesc*>(arg);
      // EINVAL past the last format is how a client enumerating upward from index 0 learns that
      // the list has ended.
      if (desc->index >= device.formats.size()) {
        errno = EINVAL;
        return -1;
      }
      desc->pixelformat = device.formats[desc->index];
      return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: {
      auto* format = static_cast<v4l2_format*>(arg);
      if (request == VIDIOC_S_FMT) {
        const auto wanted = format->fmt.pix.pixelformat;
        // A driver answers an unknown format with one it has.
        state.pixelformat =
            std::find(device.formats.begin(), device.formats.end(), wanted) != device.formats.end()
                ? wanted
                : (device.formats.empty() ? 0 : device.formats.front());
      } else if (state.pixelformat == 0 && !device.formats.empty()) {
        state.pixelformat = device.formats.front();
      }
      format->fmt.pix.pixelformat = state.pixelformat;
      // The size comes from the record even for VIDIOC_S_FMT, so a client must read the structure
      // back instead of assuming its request was granted.
      format->fmt.pix.width = device.width;
      format->fmt.pix.height = device.height;
      format->fmt.pix.bytesperline = pitch(device, state.pixelformat);
      format->fmt.pix.sizeimage = static_cast<std::uint32_t>(image_size(device, state.pixelformat));
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* request_buffers = static_cast<v4l2_requestbuffers*>(arg);
      if (state.streaming) {
        errno = EBUSY;
        return -1;
      }
      // The queue holds indexes into the buffers, so both go together. Memory mapped from the old
      // buffers is gone after this, and a count of 0 just releases them.
      state.queued.clear();
      state.buffers.clear();
      std::size_t length = device.buffer_length;
      if (length == 0) {
        length = image_size(device, state.pixelformat);
        // Grows the length to the largest scripted frame: MJPEG at 4 x 4 gives 32 bytes, so a
        // 100-byte frame raises every buffer to 100.
        for (const auto& frame : device.frames) length = std::max(length, frame.size());
      }
      for (std::uint32_t i = 0; i < request_buffers->count; ++i) state.buffers.emplace_back(length);
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(arg);
      if (buffer->index >= state.buffers.size()) {
        errno = EINVAL;
        return -1;
      }
      buffer->length = static_cast<std::uint32_t>(state.buffers[buffer->index].size());
      // The offset only names the buffer for mmap, which divides by 4096 again; it is no position
      // in real memory.
      buffer->m.offset = buffer->index * 4096;
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(arg);
      if (buffer->index >= state.buffers.size()) {
        errno = EINVAL;
        return -1;
      }
      state.queued.push_back(buffer->index);
      return 0;
    }
    case VIDIOC_STREAMON:
      if (device.fail_streamon) {
        errno = EIO;
        return -1;
      }
      state.streaming = true;
      // Counted by path, so the number outlives the descriptor and adds up over reopens.
      ++stream_starts_[state.path];
      return 0;
    case VIDIOC_STREAMOFF:
      state.streaming = false;
      state.queued.clear();
      return 0;
    case VIDIOC_DQBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(arg);
      if (device.fail_next_dqbuf) {
        // The fault fires once: the exchange clears it, so the next dequeue works normally. It is
        // tested before the streaming state.
        errno = std::exchange(device.fail_next_dqbuf, 0);
        return -1;
      }
      if (!state.streaming || state.queued.empty() || device.frames.empty()) {
        errno = EAGAIN;
        return -1;
      }
      const std::uint32_t index = state.queued.front();
      state.queued.pop_front();
      const auto& frame = device.frames.front();
      auto& memory = state.buffers[index];
      // A frame longer than its buffer is cut: 100 bytes into a 60-byte buffer copies 60, which is
      // also the reported size unless the record claims another.
      const std::size_t copied = std::min(frame.size(), memory.size());
      std::copy_n(frame.begin(), copied, memory.begin());
      buffer->index = index;
      buffer->bytesused =
          device.claim_bytes_used ? device.claim_bytes_used : static_cast<std::uint32_t>(copied);
      buffer->flags = 0;
      if (device.frames.size() > 1) device.frames.pop_front();
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

void* FakeV4l2::mmap(void*, std::size_t length, int, int, int fd, off_t offset) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(fd);
  if (it == open_.end()) {
    errno = EBADF;
    return MAP_FAILED;
  }
  const auto index = static_cast<std::size_t>(offset / 4096);
  // The length must equal the one VIDIOC_QUERYBUF reported, not merely fit inside it.
  if (index >= it->second.buffers.size() || it->second.buffers[index].size() != length) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  ++mapped_;
  // Hands out the buffer's own storage, so what VIDIOC_DQBUF copies in shows through the mapping.
  return it->second.buffers[index].data();
}

int FakeV4l2::munmap(void*, std::size_t) {
  std::lock_guard lock(mutex_);
  --mapped_;
  return 0;
}

// Does not wait: the timeout is ignored and the present state is returned at once.
int FakeV4l2::poll(struct pollfd* fds, nfds_t count, int) {
  std::lock_guard lock(mutex_);
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    auto it = open_.find(fds[i].fd);
    if (it == open_.end()) {
      fds[i].revents = POLLNVAL;
      ++ready;
      continue;
    }
    const auto& device = devices_.at(it->second.path);
    // A pending dequeue fault also counts as readable, so that a client polling first goes on to
    // VIDIOC_DQBUF and meets the error.
    if (it->second.streaming && !it->second.queued.empty() &&
        (!device.frames.empty() || device.fail_next_dqbuf)) {
      fds[i].revents = POLLIN;
      ++ready;
    }
  }
  return ready;
}

int FakeV4l2::open_descriptors() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size());
}

int FakeV4l2::mapped_buffers() const {
  std::lock_guard lock(mutex_);
  return mapped_;
}

int FakeV4l2::stream_starts(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = stream_starts_.find(path);
  return it == stream_starts_.end() ? 0 : it->second;
}

}  // namespace pixora::common::testing
