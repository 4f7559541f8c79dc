#pragma once

// The platform's privacy mode, as a connection asks about it and turns it off.

#include <cstdint>
#include <memory>
#include <string>

#include "libs/base/result.h"
#include "src/privacy_mode/privacy_mode.h"

namespace libquorvane::server::interfaces {

class PrivacyMode {
 public:
  virtual ~PrivacyMode() = default;
  // Whether this process has a privacy-mode implementation.
  virtual bool supported() = 0;
  // Privacy mode is on and held by `conn_id`.
  virtual bool on_and_owned_by(std::int32_t conn_id) = 0;
  // Turns privacy mode off for `conn_id`; the error's text builds the peer's failure notice.
  virtual base::Result<void> turn_off(std::int32_t conn_id) = 0;
  // The key of the implementation in use ("" without one): the peer's notices carry it.
  virtual std::string impl_key() = 0;
};

// The process's privacy mode (src/privacy_mode): in this build no implementation, so not
// supported and never on.
class ProgramPrivacyMode final : public PrivacyMode {
 public:
  ProgramPrivacyMode();
  explicit ProgramPrivacyMode(privacy_mode::PrivacyModeRegistry& registry) : registry_(registry) {}
  bool supported() override;
  bool on_and_owned_by(std::int32_t conn_id) override;
  base::Result<void> turn_off(std::int32_t conn_id) override;
  std::string impl_key() override;

 private:
  privacy_mode::PrivacyModeRegistry& registry_;
};

}  // namespace libquorvane::server::interfaces
