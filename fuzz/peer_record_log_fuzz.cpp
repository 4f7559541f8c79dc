// A peer's records reach the log in their debug form: the option update and the supported
// encodings it announces, each cut to the log's bound, and the whole message. Any frame that
// decodes gives forms that never fail; a cut form is at most the bound and "...", and no form
// holds bytes that are not UTF-8 (every text and byte list of the peer is escaped).
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/base/proto/debug_form.h"
#include "libs/base/proto/message_codec.h"
#include "libs/base/utf8_text.h"

namespace {

template <class T>
void check_prefix(const T& record) {
  const std::string text = fmt::format("{}", base::proto::debug_prefix(record));
  if (text.size() > base::proto::kPeerRecordLogBytes + 3 || !base::utf8_valid(text))
    __builtin_trap();
  const std::string whole = base::proto::debug_string(record);
  if (!base::utf8_valid(whole)) __builtin_trap();
  // The cut form is the start of the whole one.
  if (whole.size() <= base::proto::kPeerRecordLogBytes
          ? text != whole
          : !text.ends_with("...") || !whole.starts_with(text.substr(0, text.size() - 3)))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::proto::Bytes frame(data, size);
  auto message = base::proto::parse_message_from_bytes(frame);
  if (!message) return 0;
  check_prefix(*message);
  if (message->has_misc()) {
    const auto& misc = message->misc();
    if (misc.has_option()) check_prefix(misc.option());
    if (misc.has_supported_encoding()) check_prefix(misc.supported_encoding());
  }
  return 0;
}
