#include "src/server/connection/session_options.h"

namespace libquorvane::server::connection {

std::optional<ports::ImageQualityChoice> image_quality_choice(const vqz::OptionMessage&) {
  return std::nullopt;
}

asio::awaitable<void> update_options(Connection&, const vqz::OptionMessage&) { co_return; }

}  // namespace libquorvane::server::connection
