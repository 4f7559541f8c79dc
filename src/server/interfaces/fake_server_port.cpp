#include "src/server/interfaces/fake_server_port.h"

namespace libquorvane::server::interfaces {

void FakeService::subscribe(service::ServiceSubscriber subscriber) {
  std::lock_guard lock(mutex_);
  calls_.push_back("+" + std::to_string(subscriber.id));
  subscribers_[subscriber.id] = std::move(subscriber);
}

void FakeService::unsubscribe(service::ConnectionId id) {
  std::lock_guard lock(mutex_);
  calls_.push_back("-" + std::to_string(id));
  subscribers_.erase(id);
}

bool FakeService::is_subscribed(service::ConnectionId id) const {
  std::lock_guard lock(mutex_);
  return subscribers_.contains(id);
}

std::optional<std::string> FakeService::get_option(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = options_.find(key);
  if (found == options_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FakeService::set_option(const std::string& key,
                                                   const std::string& value) {
  std::lock_guard lock(mutex_);
  option_calls_.push_back(key + "=" + value);
  std::optional<std::string> previous;
  if (auto found = options_.find(key); found != options_.end()) previous = found->second;
  options_[key] = value;
  return previous;
}

std::vector<std::string> FakeService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeService::option_calls() const {
  std::lock_guard lock(mutex_);
  return option_calls_;
}

std::optional<service::ServiceSubscriber> FakeService::subscriber(service::ConnectionId id) const {
  std::lock_guard lock(mutex_);
  auto found = subscribers_.find(id);
  if (found == subscribers_.end()) return std::nullopt;
  return found->second;
}

FakeServerPort::FakeServerPort(const std::vector<std::string>& service_names) {
  for (const auto& name : service_names) services_.push_back(std::make_shared<FakeService>(name));
}

bool FakeServerPort::with_services(ServerLock lock, const std::function<void(ServiceMap&)>& step) {
  ServiceMap services;
  {
    std::lock_guard guard(mutex_);
    if (gone_) return false;
    locks_.push_back(lock == ServerLock::kRead ? "read" : "write");
    for (const auto& s : services_) services[s->name()] = s;
  }
  step(services);
  // Fake services the step entered under a new name join the table.
  std::lock_guard guard(mutex_);
  for (const auto& [name, entry] : services) {
    auto fake = std::dynamic_pointer_cast<FakeService>(entry);
    if (!fake) continue;
    bool known = false;
    for (const auto& s : services_) known = known || s->name() == name;
    if (!known) services_.push_back(std::move(fake));
  }
  return true;
}

bool FakeServerPort::add_connection(const service::ServiceSubscriber& subscriber) {
  std::lock_guard guard(mutex_);
  if (gone_) return false;
  connections_.insert(subscriber.id);
  return true;
}

bool FakeServerPort::remove_connection(service::ConnectionId id) {
  std::vector<std::shared_ptr<FakeService>> services;
  {
    std::lock_guard guard(mutex_);
    if (gone_) return false;
    locks_.push_back("write");
    connections_.erase(id);
    services = services_;
  }
  for (const auto& s : services) s->unsubscribe(id);
  return true;
}

void FakeServerPort::add_child_process(pid_t pid) {
  std::lock_guard guard(mutex_);
  children_.push_back(pid);
}

std::shared_ptr<FakeService> FakeServerPort::service(const std::string& name) const {
  std::lock_guard guard(mutex_);
  for (const auto& s : services_) {
    if (s->name() == name) return s;
  }
  return nullptr;
}

void FakeServerPort::set_gone(bool gone) {
  std::lock_guard guard(mutex_);
  gone_ = gone;
}

std::set<service::ConnectionId> FakeServerPort::connections() const {
  std::lock_guard guard(mutex_);
  return connections_;
}

std::vector<pid_t> FakeServerPort::children() const {
  std::lock_guard guard(mutex_);
  return children_;
}

std::vector<std::string> FakeServerPort::locks() const {
  std::lock_guard guard(mutex_);
  return locks_;
}

}  // namespace libquorvane::server::interfaces
