#pragma once

// The program's message handlers of a connection: the login road before authorisation, the
// logon response, and the dispatcher of the authorised session after it.

#include <memory>

#include "src/server/connection/connection.h"
#include "src/server/connection/login_request.h"

namespace libquorvane::server::connection {

class LoginHandlers final : public ConnectionHandlers {
 public:
  explicit LoginHandlers(LoginDeps deps) : deps_(std::move(deps)) {}

  asio::awaitable<bool> dispatch_message(Connection& conn, vqz::Message message) override;
  std::optional<bool> dispatch_message_at_once(Connection& conn, vqz::Message& message) override;
  asio::awaitable<bool> send_logon_response(Connection& conn) override;
  asio::awaitable<void> voice_call_response(Connection& conn, bool accepted) override;
  asio::awaitable<void> close_voice_call(Connection& conn) override;
  asio::awaitable<void> read_job_result(Connection& conn, ipc::Data result) override;
  bool has_read_jobs(Connection& conn) override;
  asio::awaitable<base::Result<void>> step_read_jobs(Connection& conn) override;

  const LoginDeps& deps() const { return deps_; }

 private:
  LoginDeps deps_;
};

}  // namespace libquorvane::server::connection
