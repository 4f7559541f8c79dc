// The content of a SyncConfig frame, after its tag and before it: the held road passes over at
// least what the text road does and gives the same records; a pair read back from its written
// form is the same pair with nothing fallen back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/ipc/data/data.h"

namespace ipc = libquorvane::ipc;

namespace {

const ipc::ConfigPair* pair_of(const std::expected<ipc::Data, ipc::DecodeError>& decoded) {
  if (!decoded) return nullptr;
  const auto* sync = decoded->get<ipc::data::SyncConfig>();
  if (!sync || !sync->value) return nullptr;
  return &*sync->value;
}

void written_reads_back(const ipc::ConfigPair& pair) {
  ipc::ConfigPair own = pair;
  ipc::keep_own_values(own, pair.first, pair.second);
  if (!(own == pair)) std::abort();
  auto back = ipc::decode_data(ipc::encode_data({ipc::data::SyncConfig{pair}}));
  const ipc::ConfigPair* again = pair_of(back);
  if (!again || !again->fell_back.empty() || !(*again == pair)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  if (!ipc::is_utf8(content)) return 0;
  const auto text = ipc::decode_data(R"({"t":"SyncConfig","c":)" + content + "}");
  const auto held = ipc::decode_data(R"({"c":)" + content + R"(,"t":"SyncConfig"})");
  const ipc::ConfigPair* a = pair_of(text);
  const ipc::ConfigPair* b = pair_of(held);
  if (text && !held) std::abort();
  if (a) {
    if (!b || !(*a == *b) || a->fell_back != b->fell_back) std::abort();
  }
  if (a) written_reads_back(*a);
  if (b) written_reads_back(*b);
  return 0;
}
