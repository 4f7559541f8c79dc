// A peer's ProcessStart, as any bytes the session frame may carry: its checks decide without a
// crash (nothing is started here), the display texts of its command stay bounded UTF-8 without
// control characters, and its bytes as a command's output go through the stream decoder and
// the output limit in chunks of any size: always UTF-8, never more than the limit, never a
// character cut, every byte sent or counted as dropped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/base/proto/engine.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/compress/compress.h"
#include "proto/message.pb.h"
#include "src/internal_relay/host_views/process_runs.h"
#include "src/internal_relay/host_views/process_view.h"

namespace relay = libquorvane::internal_relay;
namespace interfaces = libquorvane::server::interfaces;

namespace {

class Collect final : public libquorvane::server::service::MessageSender {
 public:
  bool try_send(libquorvane::server::service::QueuedMessage item) override {
    const auto& out = item.message->process_response().output();
    const auto bytes = out.data.span();
    if (out.compressed) {
      const auto plain = vqz_common::compress::decompress(bytes);
      if (plain.empty()) std::abort();
      text[out.is_stderr].append(plain.begin(), plain.end());
    } else {
      text[out.is_stderr].append(bytes.begin(), bytes.end());
    }
    return true;
  }
  std::string text[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = base::proto::parse_from_bytes<vqz::ProcessStart>(std::span(data, size));
  if (!parsed) return 0;
  const vqz::ProcessStart& start = *parsed;

  const interfaces::ProcessRunOrigin origin{1, nullptr, true, true};
  const auto refused = relay::start_refusal(origin, start);
  if (refused && !base::utf8_valid(*refused) && base::utf8_valid(start.cwd)) std::abort();
  if (!relay::start_refusal({1, nullptr, false, true}, start)) std::abort();

  for (const std::string& text : {start.command, start.cwd}) {
    const std::string shown = relay::clean_display_text(text, relay::kProcessTextLimit);
    if (!base::utf8_valid(shown)) std::abort();
    const std::u32string chars = base::utf8_code_points(shown);
    if (chars.size() > relay::kProcessTextLimit) std::abort();
    for (char32_t c : chars)
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) std::abort();
  }

  // The command's bytes as output, cut where the time limit says, under the output limit.
  auto sink_to = std::make_shared<Collect>();
  relay::OutputSink sink(sink_to, start.id, relay::effective_output_limit(start.max_output_bytes));
  relay::Utf8StreamDecoder decoder;
  const std::string_view bytes = start.command;
  const std::size_t step = 1 + start.time_limit_seconds % 4096;
  std::uint64_t offered = 0;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    const std::string piece = decoder.feed(bytes.substr(i, step));
    if (!base::utf8_valid(piece)) std::abort();
    offered += piece.size();
    sink.forward(start.direct ? 1 : 0, piece);
  }
  const std::string rest = decoder.flush();
  if (!base::utf8_valid(rest)) std::abort();
  offered += rest.size();
  sink.forward(start.direct ? 1 : 0, rest);
  const auto totals = sink.close();
  const int stream = start.direct ? 1 : 0;
  const std::string& sent = sink_to->text[stream];
  if (!base::utf8_valid(sent)) std::abort();
  if (sent.size() > relay::effective_output_limit(start.max_output_bytes)) std::abort();
  if (sent.size() + totals.dropped[stream] != offered) std::abort();
  if (totals.produced[stream] != offered) std::abort();
  if (base::utf8_valid(bytes) && totals.dropped[stream] == 0 && sent != bytes) std::abort();
  return 0;
}
