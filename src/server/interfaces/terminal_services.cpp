#include "src/server/interfaces/terminal_services.h"

#include <fmt/format.h>

#include <vector>

#include "libs/vqz_common/log/log.h"
#include "src/server/terminal_service/pty_service.h"
#include "src/server/terminal_service/terminal_loop.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::interfaces {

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

// The terminals of one service id: a service of its own whose body is the output loop.
class ProgramTerminalServices final : public TerminalServices {
 public:
  ProgramTerminalServices() {
    terminal_service::terminal_deps().activity_name = [this](const std::string& service_id) {
      std::lock_guard lock(mutex_);
      auto found = agent_terminals_.find(service_id);
      return found == agent_terminals_.end() ? std::string() : found->second;
    };
  }

  TerminalSessionTable& sessions() override { return sessions_; }

  std::shared_ptr<service::Service> new_service(const std::string& service_id,
                                                bool persistent) override {
    auto handle = service::PlainServiceHandle::create(service_id, false);
    // A persistent service may wait hours for its next connection: its thread sleeps until then.
    handle.run_when_subscribed<int>([this, service_id](service::PlainServiceHandle self, int&) {
      auto result = terminal_service::terminal_service_run(std::move(self), service_id);
      // A service the loop removed frees its record too.
      if (!terminal_service::terminal_service_get(service_id)) sessions_.remove(service_id);
      return result;
    });
    std::shared_ptr<service::Service> made = handle.service();
    std::lock_guard lock(mutex_);
    std::erase_if(made_, [](const std::weak_ptr<service::Service>& w) { return w.expired(); });
    made_.push_back(made);
    persistent_[service_id] = persistent;
    return made;
  }

  void attach(const std::string& service_id, bool persistent, const std::string& peer_id) override {
    auto attached =
        terminal_service::terminal_service_get_or_create(service_id, persistent, peer_id);
    if (!attached) {
      LOG_DEBUG("libquorvane::server::terminal_service", "{}", attached.error().message());
    }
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
    if (auto service = terminal_service::terminal_service_get(service_id)) {
      std::lock_guard service_lock(service->mutex);
      service->is_persistent = persistent;
    }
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
      const std::string& service_id, const vqz::TerminalAction& action) override {
    bool persistent = false;
    if (auto service = terminal_service::terminal_service_get(service_id)) {
      std::lock_guard service_lock(service->mutex);
      persistent = service->is_persistent;
    }
    return terminal_service::pty_service_run({service_id, persistent}, action);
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

}  // namespace libquorvane::server::interfaces
