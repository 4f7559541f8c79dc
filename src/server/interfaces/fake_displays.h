#pragma once

#include <mutex>
#include <utility>

#include "src/server/interfaces/displays.h"

namespace libquorvane::server::interfaces {

class FakeDisplays final : public Displays {
 public:
  std::vector<DisplayRect> current() override {
    std::lock_guard lock(mutex_);
    return displays_;
  }
  void set(std::vector<DisplayRect> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
  }

 private:
  std::mutex mutex_;
  std::vector<DisplayRect> displays_;
};

}  // namespace libquorvane::server::interfaces
