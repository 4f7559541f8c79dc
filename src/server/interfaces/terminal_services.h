#pragma once

// The terminal services as a connection reaches them: the process-wide table of terminal
// sessions (one record per service id, at most 100), the server services that carry the
// terminals of a service id, the agents' terminal names, and the peer's terminal actions.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/server/service/service.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::interfaces {

// The most terminal session records the table holds.
inline constexpr std::size_t kMaxTerminalSessions = 100;

struct TerminalSessionRecord {
  std::chrono::system_clock::time_point created_at{};
  std::chrono::system_clock::time_point last_used_at{};
  bool persistent = false;
};

// Service id -> record, under one lock.
class TerminalSessionTable {
 public:
  enum class Added { kExisting, kCreated };
  // Makes the record of `service_id` unless it has one; a new id while kMaxTerminalSessions
  // records exist fails with "Maximum number of terminal services (100) reached".
  base::Result<Added> add(const std::string& service_id, bool persistent,
                          std::chrono::system_clock::time_point now);
  std::optional<TerminalSessionRecord> find(std::string_view service_id) const;
  // False when the id has no record.
  bool set_persistent(std::string_view service_id, bool persistent);
  std::size_t size() const;
  bool remove(std::string_view service_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TerminalSessionRecord, std::less<>> records_;
};

class TerminalServices {
 public:
  virtual ~TerminalServices() = default;
  // The process's terminal session records.
  virtual TerminalSessionTable& sessions() = 0;
  // The server service carrying the terminals of `service_id`, its thread started; none when
  // it cannot be made.
  virtual std::shared_ptr<service::Service> new_service(const std::string& service_id,
                                                        bool persistent) = 0;
  // Whether `candidate` is a service this made (a table entry of another kind never is).
  virtual bool is_terminal_service(const service::Service& candidate) = 0;
  // The persistent flag of the service of `service_id` (terminals that outlive the connection)
  // and of its session record.
  virtual void set_persistent(const std::string& service_id, bool persistent) = 0;
  // A terminal connection of `peer_id` starts on the service of `service_id` (made or taken
  // over); nothing by default.
  virtual void attach(const std::string& service_id, bool persistent, const std::string& peer_id) {
    (void)service_id;
    (void)persistent;
    (void)peer_id;
  }
  // Whether the service of `service_id` belongs to a user session; none when there is none.
  virtual std::optional<bool> belongs_to_user_session(std::string_view service_id) {
    (void)service_id;
    return std::nullopt;
  }
  // Whether a service of that id, persistent or not, was made by a peer other than `peer_id`.
  virtual bool made_by_another_peer(std::string_view service_id, std::string_view peer_id) {
    (void)service_id;
    (void)peer_id;
    return false;
  }
  // Whether the host still holds the terminals of `service_id` (a service that the loop or the
  // clean-up thread removed holds none); true by default, so that nothing is retired.
  virtual bool has_terminals(std::string_view service_id) {
    (void)service_id;
    return true;
  }
  // The services and the shells still to be reaped.
  virtual std::size_t terminal_session_count() { return 0; }
  // The agent terminal table: service id -> the agent's display name.
  virtual void set_agent_terminal(const std::string& service_id, std::string name) = 0;
  // One terminal action of a connection for the service of `service_id`: the answer for the
  // peer, none when there is nothing to answer, or an error.
  virtual base::Result<std::optional<vqz::TerminalResponse>> handle_action(
      const std::string& service_id, const vqz::TerminalAction& action) = 0;
};

// The program's (one per process): the session table, the services with their output loops and
// the shells on pseudo-terminals of `host`. handle_action blocks: call it off the event loop.
// One per host: it names the agents' terminals to the host. The host outlives the loops and
// actions this started.
class ProgramTerminalServices final : public TerminalServices {
 public:
  explicit ProgramTerminalServices(std::shared_ptr<terminal_service::TerminalHost> host);

  terminal_service::TerminalHost& host() { return *host_; }

  TerminalSessionTable& sessions() override { return sessions_; }
  std::shared_ptr<service::Service> new_service(const std::string& service_id,
                                                bool persistent) override;
  void attach(const std::string& service_id, bool persistent, const std::string& peer_id) override;
  bool is_terminal_service(const service::Service& candidate) override;
  void set_persistent(const std::string& service_id, bool persistent) override;
  std::optional<bool> belongs_to_user_session(std::string_view service_id) override;
  bool made_by_another_peer(std::string_view service_id, std::string_view peer_id) override;
  bool has_terminals(std::string_view service_id) override;
  std::size_t terminal_session_count() override;
  void set_agent_terminal(const std::string& service_id, std::string name) override;
  base::Result<std::optional<vqz::TerminalResponse>> handle_action(
      const std::string& service_id, const vqz::TerminalAction& action) override;

 private:
  // Shared with the terminal service's name lookup, which may outlive this object.
  struct AgentTerminals {
    std::mutex mutex;
    std::map<std::string, std::string> names;
  };

  std::shared_ptr<terminal_service::TerminalHost> host_;
  TerminalSessionTable sessions_;
  std::shared_ptr<AgentTerminals> agent_terminals_ = std::make_shared<AgentTerminals>();
  std::mutex mutex_;
  std::vector<std::weak_ptr<service::Service>> made_;
  // The persistent flag of each service made.
  std::map<std::string, bool> persistent_;
};

inline constexpr std::string_view kTerminalsNotBuilt =
    "Terminals are not built in this program yet";

}  // namespace libquorvane::server::interfaces
