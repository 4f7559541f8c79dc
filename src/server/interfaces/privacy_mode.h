#pragma once

// The platform's privacy mode, as a connection asks about it and turns it off.

#include <cstdint>
#include <memory>

#include "libs/base/result.h"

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
};

// Not built yet: not supported, never on.
class ProgramPrivacyMode final : public PrivacyMode {
 public:
  bool supported() override;
  bool on_and_owned_by(std::int32_t conn_id) override;
  base::Result<void> turn_off(std::int32_t conn_id) override;
};

}  // namespace libquorvane::server::interfaces
