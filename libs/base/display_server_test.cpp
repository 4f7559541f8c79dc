#include "libs/base/display_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace base {
namespace {

void put(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

TEST(DisplayServerTest, ForcedValueComesFirstThenTheSessionTypeThenX11) {
  struct Case {
    std::optional<std::string> forced, session;
    std::string expected;
  };
  const Case cases[] = {
      {"wayland", "x11", "wayland"},
      {"x11", "wayland", "x11"},
      {"", "wayland", ""},  // set but empty still decides: it is not "wayland"
      {std::nullopt, "wayland", "wayland"},
      {std::nullopt, "tty", "tty"},
      {std::nullopt, std::nullopt, "x11"},
  };
  for (const Case& c : cases) {
    put("QUORVANE_FORCED_DISPLAY_SERVER", c.forced);
    put("XDG_SESSION_TYPE", c.session);
    EXPECT_EQ(detect_display_server(), c.expected)
        << c.forced.value_or("<unset>") << " / " << c.session.value_or("<unset>");
  }
}

TEST(DisplayServerTest, IsX11IsFixedByTheFirstCall) {
  put("QUORVANE_FORCED_DISPLAY_SERVER", "wayland");
  EXPECT_FALSE(is_x11());
  put("QUORVANE_FORCED_DISPLAY_SERVER", "x11");
  EXPECT_FALSE(is_x11());
}

}  // namespace
}  // namespace base
