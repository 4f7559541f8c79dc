// A remote ICE candidate text as the ID server forwards it: the candidate JSON, then the SDP
// candidate attribute it carries. The input is also read as a bare attribute, and an attribute
// that reads is written back as a local candidate text, which must read again.
// Inputs run up to fuzz_webrtc_candidate.max_len (1 MiB, as large as a rendezvous message).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/vqz_common/webrtc/candidate.h"

namespace webrtc = vqz_common::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)webrtc::read_remote_candidate(input);
  auto attribute = webrtc::parse_candidate_attribute(input);
  if (!attribute) return 0;
  std::string_view text = input;
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto json = webrtc::local_candidate_json(text);
  if (!json) std::abort();  // an attribute that reads is printable ASCII
  auto reread = webrtc::read_remote_candidate(*json);
  if (!reread || !*reread || !(*reread)->attribute ||
      (*reread)->attribute->address != attribute->address ||
      (*reread)->attribute->port != attribute->port) {
    std::abort();
  }
  return 0;
}
