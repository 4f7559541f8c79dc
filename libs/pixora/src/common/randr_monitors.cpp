/*
 * Turns the raw bytes of a monitor reply into a list of records. One offset moves over the
 * variable-length records, and each step checks the remaining bytes before reading, so the offset
 * never passes the end and the subtractions cannot wrap. Any failed check drops the whole list and
 * returns an error.
 */
#include "libs/pixora/src/common/randr_monitors.h"

#include <cstring>
#include <string>

namespace pixora::common {
namespace {

// The fixed parts of the reply and of one monitor record on the wire.
constexpr std::size_t kReplyHead = 32;
constexpr std::size_t kMonitorHead = 24;

template <class T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Wire fields may lie at any alignment, hence the copy instead of a pointer cast. The caller
  // must have checked that the value lies within the bytes.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

base::Error malformed(const std::string& what) {
  return base::Error("Malformed RandR monitor reply: " + what, base::ErrorKind::kInvalidData);
}

}  // namespace

base::Result<std::vector<RandrMonitor>> parse_randr_monitors(std::span<const std::uint8_t> reply) {
  if (reply.size() < kReplyHead) return std::unexpected(malformed("shorter than its head"));
  const auto count = read_at<std::uint32_t>(reply, 12);
  // A monitor takes at least its head: a count beyond the bytes is refused before anything is
  // reserved for it.
  if (count > (reply.size() - kReplyHead) / kMonitorHead)
    return std::unexpected(malformed(std::to_string(count) + " monitors in " +
                                     std::to_string(reply.size()) + " bytes"));
  std::vector<RandrMonitor> monitors;
  monitors.reserve(count);
  std::size_t offset = kReplyHead;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The count check covers heads only, and outputs use up bytes too: in 80 bytes two monitors
    // pass it, but one output on the first leaves 80 - 60 = 20, too few for the second head.
    if (reply.size() - offset < kMonitorHead)
      return std::unexpected(malformed("monitor " + std::to_string(i) + " is cut off"));
    RandrMonitor monitor;
    monitor.name_atom = read_at<std::uint32_t>(reply, offset);
    monitor.primary = reply[offset + 4] != 0;
    const auto outputs = read_at<std::uint16_t>(reply, offset + 6);
    monitor.x = read_at<std::int16_t>(reply, offset + 8);
    monitor.y = read_at<std::int16_t>(reply, offset + 10);
    monitor.width = read_at<std::uint16_t>(reply, offset + 12);
    monitor.height = read_at<std::uint16_t>(reply, offset + 14);
    offset += kMonitorHead;
    // Each output is a 4-byte id, which is skipped and not kept.
    const std::size_t output_bytes = std::size_t{outputs} * 4;
    if (reply.size() - offset < output_bytes)
      return std::unexpected(
          malformed("the outputs of monitor " + std::to_string(i) + " run past the end"));
    offset += output_bytes;
    monitors.push_back(monitor);
  }
  return monitors;
}

}  // namespace pixora::common
