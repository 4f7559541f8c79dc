// The TOML configuration records as read from disk: any text gives a record or an error, and a
// record written back reads again as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_local.h"

namespace {

template <class R>
void round_trip(std::string_view text) {
  auto record = R::from_toml(text);
  if (!record) return;
  if constexpr (std::is_same_v<R, vqz_common::config::Config>) record->id.clear();  // never written
  // Our own writer must never produce text our reader rejects or reads differently.
  auto back = R::from_toml(record->to_toml());
  if (!back || !(*back == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<vqz_common::config::Config>(text);
  round_trip<vqz_common::config::Config2>(text);
  round_trip<vqz_common::config::LocalConfig>(text);
  return 0;
}
