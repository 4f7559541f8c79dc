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

// The terminals of one service id: a service of its own whose body is the output loop.
ProgramTerminalServices::ProgramTerminalServices(
    std::shared_ptr<terminal_service::TerminalHost> host)
    : host_(std::move(host)) {
  host_->deps.activity_name = [names = agent_terminals_](const std::string& service_id) {
    std::lock_guard lock(names->mutex);
    auto found = names->names.find(service_id);
    return found == names->names.end() ? std::string() : found->second;
  };
}

std::shared_ptr<service::Service> ProgramTerminalServices::new_service(
    const std::string& service_id, bool persistent) {
  auto handle = service::PlainServiceHandle::create(service_id, false);
  // A persistent service may wait hours for its next connection: its thread sleeps until then.
  handle.run_when_subscribed<int>([this, service_id](service::PlainServiceHandle self, int&) {
    auto result = terminal_service::terminal_service_run(*host_, std::move(self), service_id);
    // A service the loop removed frees its record too.
    if (!terminal_service::terminal_service_get(*host_, service_id)) sessions_.remove(service_id);
    return result;
  });
  std::shared_ptr<service::Service> made = handle.service();
  std::lock_guard lock(mutex_);
  std::erase_if(made_, [](const std::weak_ptr<service::Service>& w) { return w.expired(); });
  made_.push_back(made);
  persistent_[service_id] = persistent;
  return made;
}

void ProgramTerminalServices::attach(const std::string& service_id, bool persistent,
                                     const std::string& peer_id) {
  auto attached =
      terminal_service::terminal_service_get_or_create(*host_, service_id, persistent, peer_id);
  if (!attached) {
    LOG_DEBUG("libquorvane::server::terminal_service", "{}", attached.error().message());
  }
}

bool ProgramTerminalServices::is_terminal_service(const service::Service& candidate) {
  std::lock_guard lock(mutex_);
  for (const auto& w : made_) {
    if (auto s = w.lock(); s.get() == &candidate) return true;
  }
  return false;
}

void ProgramTerminalServices::set_persistent(const std::string& service_id, bool persistent) {
  sessions_.set_persistent(service_id, persistent);
  if (auto service = terminal_service::terminal_service_get(*host_, service_id)) {
    std::lock_guard service_lock(service->mutex);
    service->is_persistent = persistent;
  }
  std::lock_guard lock(mutex_);
  if (auto found = persistent_.find(service_id); found != persistent_.end()) {
    found->second = persistent;
  }
}

std::optional<bool> ProgramTerminalServices::belongs_to_user_session(std::string_view service_id) {
  auto service = terminal_service::terminal_service_get(*host_, std::string(service_id));
  if (!service) return std::nullopt;
  std::lock_guard lock(service->mutex);
  return service->service_is_user;
}

bool ProgramTerminalServices::made_by_another_peer(std::string_view service_id,
                                                   std::string_view peer_id) {
  auto service = terminal_service::terminal_service_get(*host_, std::string(service_id));
  if (!service) return false;
  std::lock_guard lock(service->mutex);
  // A service that is not persistent is as much its maker's while its connection lives: a
  // second peer presenting its id would take its shells over just the same.
  return !service->owner.empty() && service->owner != peer_id;
}

bool ProgramTerminalServices::has_terminals(std::string_view service_id) {
  return terminal_service::terminal_service_get(*host_, std::string(service_id)) != nullptr;
}

std::size_t ProgramTerminalServices::terminal_session_count() {
  return terminal_service::terminal_session_count(*host_);
}

void ProgramTerminalServices::set_agent_terminal(const std::string& service_id, std::string name) {
  std::lock_guard lock(agent_terminals_->mutex);
  agent_terminals_->names[service_id] = std::move(name);
}

base::Result<std::optional<vqz::TerminalResponse>> ProgramTerminalServices::handle_action(
    const std::string& service_id, const vqz::TerminalAction& action) {
  bool persistent = false;
  if (auto service = terminal_service::terminal_service_get(*host_, service_id)) {
    std::lock_guard service_lock(service->mutex);
    persistent = service->is_persistent;
  }
  return terminal_service::pty_service_run(*host_, {service_id, persistent}, action);
}

}  // namespace libquorvane::server::interfaces
