#include "src/ui_cm_interface/cm_file_requests.h"

#include "libs/vqz_common/log/log.h"

namespace libquorvane::ui_cm_interface {

CmFileSession::~CmFileSession() = default;
CmFileRequests::~CmFileRequests() = default;

namespace {

class NotBuiltCmFileSession final : public CmFileSession {
 public:
  asio::awaitable<void> handle(ipc::FS request) override {
    LOG_DEBUG(kLogTarget, "not built: file request {}", request.value.index());
    co_return;
  }
  void begin_pass() override {}
  bool has_read_jobs() const override { return false; }
  asio::awaitable<void> serve_read_jobs() override { co_return; }
};

}  // namespace

std::unique_ptr<CmFileSession> NotBuiltCmFileRequests::open_session(CmSender) {
  return std::make_unique<NotBuiltCmFileSession>();
}

}  // namespace libquorvane::ui_cm_interface
