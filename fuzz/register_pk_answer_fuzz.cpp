// The ID change reads one answer from each rendezvous server: any frame gives one of the change's
// result texts.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "libs/base/proto/message_codec.h"
#include "src/ui_interface/id_change.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> kTexts = {"",
                                               "Invalid format",
                                               "Unknown error",
                                               "Not available",
                                               "Too frequent",
                                               "server_not_support",
                                               "Server error"};
  auto msg = base::proto::rendezvous_message_parse(std::span<const uint8_t>(data, size));
  std::optional<vqz::RendezvousMessage> answer;
  if (msg) answer = std::move(*msg);
  const std::string text = libquorvane::ui_interface::register_pk_answer_text(answer);
  if (!kTexts.contains(text)) std::abort();
  if (!answer && !text.empty() && text != "Unknown error") std::abort();
  return 0;
}
