#include "src/ui/cm/cm_file_sessions.h"

#include <optional>

#include "src/ui_cm_interface/cm_file_serving.h"

namespace libquorvane::ui::cm {

namespace uci = ui_cm_interface;
namespace asio = boost::asio;

namespace {

// The connection id a request names, for those that name one.
std::optional<std::int32_t> request_conn_id(const ipc::FS& request) {
  return std::visit(
      [](const auto& r) -> std::optional<std::int32_t> {
        if constexpr (requires { r.conn_id; })
          return r.conn_id;
        else
          return std::nullopt;
      },
      request.value);
}

class ServingSession final : public uci::CmFileSession {
 public:
  ServingSession(vqz_common::runtime::BlockingLane lane, uci::CmSender out,
                 std::size_t file_count_limit)
      : lane_(std::move(lane)), sink_(std::move(out)), file_count_limit_(file_count_limit) {}

  asio::awaitable<void> handle(ipc::FS request) override {
    // The serving is made with the first request; until a read job runs it follows the id the
    // requests name, so that the blocks of a job carry the id of the session that asked.
    const auto conn_id = request_conn_id(request);
    if (!serving_ || (conn_id && *conn_id != conn_id_ && !serving_->has_read_jobs())) {
      if (conn_id) conn_id_ = *conn_id;
      serving_.emplace(lane_, sink_, conn_id_, file_count_limit_);
    }
    co_await serving_->cm_handle_fs(std::move(request), write_jobs_);
  }
  void begin_pass() override { write_jobs_.clear(); }
  bool has_read_jobs() const override { return serving_ && serving_->has_read_jobs(); }
  asio::awaitable<void> serve_read_jobs() override {
    if (serving_) co_await serving_->serve_read_jobs();
  }

 private:
  vqz_common::runtime::BlockingLane lane_;
  uci::ChannelCmFileSink sink_;
  std::size_t file_count_limit_;
  std::int32_t conn_id_ = 0;
  uci::CmWriteJobs write_jobs_;
  std::optional<uci::CmFileServing> serving_;
};

}  // namespace

std::unique_ptr<uci::CmFileSession> CmFileSessions::open_session(uci::CmSender out) {
  return std::make_unique<ServingSession>(lane_, std::move(out), file_count_limit_);
}

}  // namespace libquorvane::ui::cm
