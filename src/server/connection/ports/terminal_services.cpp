#include "src/server/connection/ports/terminal_services.h"

#include <fmt/format.h>

#include <vector>

#include "src/server/connection/ports/not_built.h"

namespace libquorvane::server::connection::ports {

base::Result<TerminalSessionTable::Added> TerminalSessionTable::add(
    const std::string& service_id, bool persistent, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (records_.contains(service_id)) return Added::kExisting;
  if (records_.size() >= kMaxTerminalSessions) {
    return base::make_error(
        fmt::format("Maximum number of terminal services ({}) reached", kMaxTerminalSessions));
  }
  records_.emplace(service_id, TerminalSessionRecord{now, now, persistent});
  return Added::kCreated;
}

std::optional<TerminalSessionRecord> TerminalSessionTable::find(std::string_view service_id) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(service_id);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

bool TerminalSessionTable::set_persistent(std::string_view service_id, bool persistent) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(service_id);
  if (found == records_.end()) return false;
  found->second.persistent = persistent;
  return true;
}

std::size_t TerminalSessionTable::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

bool TerminalSessionTable::remove(std::string_view service_id) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(service_id);
  if (found == records_.end()) return false;
  records_.erase(found);
  return true;
}

namespace {

// The terminals of one service id: a service of its own with an idle loop until the terminals
// themselves are built.
class ProgramTerminalServices final : public TerminalServices {
 public:
  TerminalSessionTable& sessions() override { return sessions_; }

  std::shared_ptr<service::Service> new_service(const std::string& service_id,
                                                bool persistent) override {
    auto handle = service::PlainServiceHandle::create(service_id, false);
    handle.run_interval<int>(std::chrono::seconds(1), [](service::PlainServiceHandle, int&) {
      return base::Result<void>{};
    });
    std::shared_ptr<service::Service> made = handle.service();
    std::lock_guard lock(mutex_);
    std::erase_if(made_, [](const std::weak_ptr<service::Service>& w) { return w.expired(); });
    made_.push_back(made);
    persistent_[service_id] = persistent;
    return made;
  }

  bool is_terminal_service(const service::Service& candidate) override {
    std::lock_guard lock(mutex_);
    for (const auto& w : made_) {
      if (auto s = w.lock(); s.get() == &candidate) return true;
    }
    return false;
  }

  void set_persistent(const std::string& service_id, bool persistent) override {
    sessions_.set_persistent(service_id, persistent);
    std::lock_guard lock(mutex_);
    if (auto found = persistent_.find(service_id); found != persistent_.end()) {
      found->second = persistent;
    }
  }

  void set_agent_terminal(const std::string& service_id, std::string name) override {
    std::lock_guard lock(mutex_);
    agent_terminals_[service_id] = std::move(name);
  }

  base::Result<std::optional<vqz::TerminalResponse>> handle_action(
      const std::string&, const vqz::TerminalAction&) override {
    log_not_built_once("Terminals");
    return base::make_error(std::string(kTerminalsNotBuilt));
  }

 private:
  TerminalSessionTable sessions_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<service::Service>> made_;
  std::map<std::string, std::string> agent_terminals_;
  // The persistent flag of each service made.
  std::map<std::string, bool> persistent_;
};

}  // namespace

std::shared_ptr<TerminalServices> program_terminal_services() {
  static const auto services = std::make_shared<ProgramTerminalServices>();
  return services;
}

}  // namespace libquorvane::server::connection::ports
