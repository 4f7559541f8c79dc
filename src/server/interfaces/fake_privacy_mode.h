#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "src/server/interfaces/privacy_mode.h"

namespace libquorvane::server::interfaces {

class FakePrivacyMode final : public PrivacyMode {
 public:
  bool supported() override { return is_supported; }
  bool on_and_owned_by(std::int32_t conn_id) override { return owner && *owner == conn_id; }
  base::Result<void> turn_off(std::int32_t conn_id) override {
    ++turn_offs;
    if (failure) return base::make_error(*failure);
    if (owner && *owner == conn_id) owner.reset();
    return {};
  }
  std::string impl_key() override { return key; }

  bool is_supported = true;
  std::string key;
  std::optional<std::int32_t> owner;
  std::optional<std::string> failure;
  std::atomic<int> turn_offs{0};
};

}  // namespace libquorvane::server::interfaces
