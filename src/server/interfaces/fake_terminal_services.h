#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "src/server/interfaces/fake_server_port.h"
#include "src/server/interfaces/terminal_services.h"

namespace libquorvane::server::interfaces {

// A session table of its own, fake services, and actions answered by `on_action` (none set:
// no answer); the calls are recorded as "new <id>[ persistent]", "persistent <id> on|off" and
// "action <id>", in order.
class FakeTerminalServices final : public TerminalServices, public base::testing::CallLog {
 public:
  using OnAction = std::function<base::Result<std::optional<vqz::TerminalResponse>>(
      const std::string& service_id, const vqz::TerminalAction& action)>;

  TerminalSessionTable& sessions() override { return sessions_; }
  std::shared_ptr<service::Service> new_service(const std::string& service_id,
                                                bool persistent) override {
    record("new " + service_id + (persistent ? " persistent" : ""));
    auto made = std::make_shared<FakeService>(service_id);
    std::lock_guard lock(mutex_);
    made_.push_back(made);
    return made;
  }
  bool is_terminal_service(const service::Service& candidate) override {
    std::lock_guard lock(mutex_);
    for (const auto& s : made_) {
      if (s.get() == &candidate) return true;
    }
    return false;
  }
  void set_persistent(const std::string& service_id, bool persistent) override {
    sessions_.set_persistent(service_id, persistent);
    record("persistent " + service_id + (persistent ? " on" : " off"));
  }
  void set_agent_terminal(const std::string& service_id, std::string name) override {
    std::lock_guard lock(mutex_);
    agent_terminals_[service_id] = std::move(name);
  }
  base::Result<std::optional<vqz::TerminalResponse>> handle_action(
      const std::string& service_id, const vqz::TerminalAction& action) override {
    record("action " + service_id);
    OnAction answer;
    {
      std::lock_guard lock(mutex_);
      answer = on_action_;
    }
    if (!answer) return std::optional<vqz::TerminalResponse>{};
    return answer(service_id, action);
  }

  void set_on_action(OnAction on_action) {
    std::lock_guard lock(mutex_);
    on_action_ = std::move(on_action);
  }
  std::map<std::string, std::string> agent_terminals() {
    std::lock_guard lock(mutex_);
    return agent_terminals_;
  }

 private:
  TerminalSessionTable sessions_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeService>> made_;
  std::map<std::string, std::string> agent_terminals_;
  OnAction on_action_;
};

}  // namespace libquorvane::server::interfaces
