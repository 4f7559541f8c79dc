#pragma once

// The window-automation worker: it takes an agent's requests with the connection's context and
// answers on the connection; it is told when a connection is gone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/message.pb.h"
#include "src/server/interfaces/displays.h"

namespace libquorvane::server::interfaces {

struct AutomationContext {
  std::int32_t conn_id = 0;
  std::string peer_name;
  std::vector<DisplayRect> displays;
  std::uint32_t conn_value = 0;
  bool conn_flag = false;
  bool input_allowed = false;
  bool keyboard_allowed = false;
};

class Automation {
 public:
  virtual ~Automation() = default;
  virtual void handle_request(const vqz::UiAutomationRequest& request,
                              const AutomationContext& context) = 0;
  virtual void connection_gone(std::int32_t conn_id) = 0;
};

// Not built yet: requests are dropped.
class ProgramAutomation final : public Automation {
 public:
  void handle_request(const vqz::UiAutomationRequest& request,
                      const AutomationContext& context) override;
  void connection_gone(std::int32_t conn_id) override;
};

}  // namespace libquorvane::server::interfaces
