#include "src/server/uinput/mouse_resolution.h"

#include "src/ipc/ipc_client.h"
#include "src/server/uinput/uinput_client.h"

namespace libquorvane::server::uinput {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> set_uinput_resolution(std::int32_t minx, std::int32_t maxx,
                                                          std::int32_t miny, std::int32_t maxy) {
  auto connection = co_await ipc::ipc_connect(ipc::kDefaultTimeoutMs, "_uinput_control");
  if (!connection) co_return std::unexpected(connection.error());
  ipc::Data value{
      ipc::data::Control{ipc::DataControl{ipc::control::Resolution{minx, maxx, miny, maxy}}}};
  if (auto sent = co_await ipc::ipc_send(*connection, value); !sent) co_return sent;
  // A root service that never answers must not hold the update: its reply is read within the
  // same limit as the connect.
  auto reply = co_await ipc::next_timeout(*connection, ipc::kDefaultTimeoutMs);
  if (!reply) co_return std::unexpected(reply.error());
  co_return base::Result<void>();
}

base::Result<void> refresh_uinput_mouse(const WithCustomMouse& with_mouse) {
  return with_mouse([](keyvane::CustomMouse* mouse) -> base::Result<void> {
    if (mouse == nullptr) return {};
    auto* uinput = dynamic_cast<UInputMouse*>(mouse);
    if (uinput == nullptr)
      return base::make_error("failed to downcast custom mouse to UInputMouse");
    return uinput->refresh();
  });
}

asio::awaitable<std::expected<void, std::string>> update_mouse_resolution(
    std::int32_t minx, std::int32_t maxx, std::int32_t miny, std::int32_t maxy,
    WithCustomMouse with_mouse, vqz_common::runtime::BlockingLane blocking) {
  if (auto sent = co_await set_uinput_resolution(minx, maxx, miny, maxy); !sent) {
    co_return std::unexpected(sent.error().message());
  }
  std::expected<void, std::string> result;
  try {
    auto job = blocking.run(
        [with_mouse = std::move(with_mouse)] { return refresh_uinput_mouse(with_mouse); });
    auto refreshed = co_await std::move(job);
    if (!refreshed) result = std::unexpected(refreshed.error().message());
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  co_return result;
}

}  // namespace libquorvane::server::uinput
