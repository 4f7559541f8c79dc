#include "src/privacy_mode/fake_privacy_mode_impl.h"

#include <variant>

namespace libquorvane::privacy_mode {

void FakePrivacyModeImpl::clear() { calls_->add("clear"); }

base::Result<bool> FakePrivacyModeImpl::turn_on(std::int32_t conn_id) {
  calls_->add("on " + std::to_string(conn_id));
  holder_ = conn_id;
  return true;
}

base::Result<void> FakePrivacyModeImpl::turn_off(std::int32_t conn_id,
                                                 std::optional<PrivacyModeState> state) {
  const bool by_peer = state && std::holds_alternative<ipc::privacy::OffByPeer>(state->value);
  calls_->add("off " + std::to_string(conn_id) + (by_peer ? " by peer" : ""));
  if (conn_id == 0 || conn_id == holder_) holder_ = 0;
  return {};
}

base::Result<bool> FakePrivacyModeImpl::check_on_conn_id(std::int32_t conn_id) {
  if (holder_ == 0) return false;
  if (holder_ != conn_id) return base::make_error("privacy mode is held by another connection");
  return true;
}

PrivacyModeCreator fake_privacy_mode_creator(std::shared_ptr<FakePrivacyModeCalls> calls) {
  return
      [calls](const std::string& key) { return std::make_unique<FakePrivacyModeImpl>(key, calls); };
}

}  // namespace libquorvane::privacy_mode
