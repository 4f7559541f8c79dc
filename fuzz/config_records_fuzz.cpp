// The TOML configuration records as read from disk: any text gives a record or an error, and a
// record written back reads again as the same record.
#include <toml++/toml.h>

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
void round_trip(const toml::table& table) {
  auto record = R::from_toml(table);
  if (!record) return;
  if constexpr (std::is_same_v<R, vqz_common::config::Config>) record->id.clear();  // never written
  toml::table again;
  try {
    again = toml::parse(record->to_toml());
  } catch (const toml::parse_error&) {
    std::abort();  // our own writer produced text our reader rejects
  }
  auto back = R::from_toml(again);
  if (!back || !(*back == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return 0;
  }
  round_trip<vqz_common::config::Config>(table);
  round_trip<vqz_common::config::Config2>(table);
  round_trip<vqz_common::config::LocalConfig>(table);
  return 0;
}
