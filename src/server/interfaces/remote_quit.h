#pragma once

// The host program's end on a peer's request: whether the requesting connection may end it and,
// when it may, the end itself. The composition root hands the program's in; without one the
// quit is refused as not built.

#include <optional>
#include <string>

namespace libquorvane::server::interfaces {

class RemoteQuit {
 public:
  virtual ~RemoteQuit() = default;
  // None when a connection with that agent flag may end the program; otherwise why not.
  virtual std::optional<std::string> remote_quit_refusal(bool requester_is_agent) = 0;
  // Starts the end and returns at once.
  virtual void handle_remote_quit() = 0;
};

}  // namespace libquorvane::server::interfaces
