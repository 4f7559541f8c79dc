#pragma once

// A server for tests: services that record their subscriptions and options, a table of live
// connections and the child processes handed in; fake services a step enters under a new name
// join the table. `gone` makes every step answer as for a server that no longer exists.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/server/interfaces/server_port.h"

namespace libquorvane::server::interfaces {

class FakeService final : public service::Service {
 public:
  explicit FakeService(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  void subscribe(service::ServiceSubscriber subscriber) override;
  void unsubscribe(service::ConnectionId id) override;
  bool is_subscribed(service::ConnectionId id) const override;
  void join() override {}
  std::optional<std::string> get_option(const std::string& key) const override;
  std::optional<std::string> set_option(const std::string& key, const std::string& value) override;
  bool is_ready() const override { return true; }

  // Every subscribe and unsubscribe call, in order: "+id" or "-id".
  std::vector<std::string> calls() const;
  // Every set_option call as "key=value", in order.
  std::vector<std::string> option_calls() const;
  // The subscriber entry held for `id`.
  std::optional<service::ServiceSubscriber> subscriber(service::ConnectionId id) const;

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::map<service::ConnectionId, service::ServiceSubscriber> subscribers_;
  std::map<std::string, std::string> options_;
  std::vector<std::string> calls_;
  std::vector<std::string> option_calls_;
};

class FakeServerPort final : public ServerPort {
 public:
  // Services in the table's order.
  explicit FakeServerPort(const std::vector<std::string>& service_names = {});

  bool with_services(ServerLock lock, const std::function<void(ServiceMap&)>& step) override;
  bool add_connection(const service::ServiceSubscriber& subscriber) override;
  bool remove_connection(service::ConnectionId id) override;
  void add_child_process(pid_t pid) override;

  std::shared_ptr<FakeService> service(const std::string& name) const;
  void set_gone(bool gone);
  std::set<service::ConnectionId> connections() const;
  std::vector<pid_t> children() const;
  // The locks taken, in order ("read", "write").
  std::vector<std::string> locks() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeService>> services_;
  std::set<service::ConnectionId> connections_;
  std::vector<pid_t> children_;
  std::vector<std::string> locks_;
  bool gone_ = false;
};

}  // namespace libquorvane::server::interfaces
