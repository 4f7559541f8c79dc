#include "src/server/input_service/input_port.h"

#include <system_error>
#include <thread>

#include "libs/vqz_common/log/log.h"
#include "src/server/input_service/input_service.h"

namespace libquorvane::server::input_service {

namespace {

class ServiceInput final : public interfaces::Input {
 public:
  explicit ServiceInput(InputService& service) : service_(service) {}

  void start_input_thread(interfaces::InputReceiver input,
                          interfaces::OutboundSender outbound) override {
    try {
      std::thread([this_service = &service_, input = std::move(input),
                   outbound = std::move(outbound)]() mutable {
        this_service->input_thread_loop(std::move(input), std::move(outbound));
      }).detach();
    } catch (const std::system_error& error) {
      // Without a thread the receiver goes at once and the connection's sends are dropped.
      LOG_ERROR(kInputServiceTarget, "Failed to start the input thread: {}", error.what());
    }
  }
  boost::asio::awaitable<void> lock_screen() override {
    service_.lock_local_screen();
    co_return;
  }
  void start_cursor_recorder() override { service_.start_cursor_recorder(); }
  void stop_cursor_recorder() override { service_.stop_cursor_recorder(); }
  std::int32_t key_number(std::uint32_t code) override { return input_key_number(code); }

 private:
  InputService& service_;
};

}  // namespace

std::shared_ptr<interfaces::Input> input_port(InputService& service) {
  return std::make_shared<ServiceInput>(service);
}

}  // namespace libquorvane::server::input_service
