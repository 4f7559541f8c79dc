#pragma once

// The screen capture's display list, as a connection reads it: a copy taken under its lock.

#include <cstdint>
#include <memory>
#include <vector>

namespace libquorvane::server::interfaces {

struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;
  bool operator==(const DisplayRect&) const = default;
};

class Displays {
 public:
  virtual ~Displays() = default;
  // The current displays in display-index order.
  virtual std::vector<DisplayRect> current() = 0;
};

// Not built yet: no display.
class ProgramDisplays final : public Displays {
 public:
  std::vector<DisplayRect> current() override;
};

}  // namespace libquorvane::server::interfaces
