#pragma once

// A privacy-mode implementation for tests: it holds the mode for one connection at a time and
// records every call as a line ("on 7", "off 7", "off 0 by peer", "clear").

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/privacy_mode/privacy_mode.h"

namespace libquorvane::privacy_mode {

struct FakePrivacyModeCalls {
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex);
    return recorded;
  }
  void add(std::string line) {
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(line));
  }

  mutable std::mutex mutex;
  std::vector<std::string> recorded;
};

class FakePrivacyModeImpl final : public PrivacyModeImpl {
 public:
  FakePrivacyModeImpl(std::string key, std::shared_ptr<FakePrivacyModeCalls> calls)
      : key_(std::move(key)), calls_(std::move(calls)) {}
  bool is_async() const override { return false; }
  void clear() override;
  base::Result<bool> turn_on(std::int32_t conn_id) override;
  base::Result<void> turn_off(std::int32_t conn_id, std::optional<PrivacyModeState> state) override;
  std::int32_t conn_id() const override { return holder_; }
  std::string impl_key() const override { return key_; }
  base::Result<bool> check_on_conn_id(std::int32_t conn_id) override;

 private:
  std::string key_;
  std::shared_ptr<FakePrivacyModeCalls> calls_;
  std::int32_t holder_ = 0;
};

// Makes FakePrivacyModeImpl objects recording into `calls`.
PrivacyModeCreator fake_privacy_mode_creator(std::shared_ptr<FakePrivacyModeCalls> calls);

}  // namespace libquorvane::privacy_mode
