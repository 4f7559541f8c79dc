#include "src/server/port_forward_mux/connection_port.h"

#include <utility>

#include "src/server/port_forward_mux/multiplexer.h"

namespace libquorvane::server::port_forward_mux {
namespace {

class MuxRecord final : public interfaces::PortForwardMuxRecord {
 public:
  MuxRecord(boost::asio::any_io_executor executor, interfaces::PortForwardMuxStart start)
      : mux_(std::move(executor), std::move(start.authorized_target),
             outgoing(std::move(start.outgoing)), std::move(start.tunnel_allowed),
             normalize(std::move(start.normalize)), std::move(start.connection_executor)) {}

  void handle(const vqz::PortForwardChannel& frame) override { mux_.handle(frame); }

 private:
  static mux::ConnectionSend outgoing(std::shared_ptr<service::MessageSender> sender) {
    return [sender = std::move(sender)](mux::QueuedMessage item) {
      return sender->try_send(service::QueuedMessage{item.at, std::move(item.message)});
    };
  }
  static NormalizeTarget normalize(
      std::function<interfaces::NormalizedTarget(const std::string&, std::int32_t)> connection) {
    return [connection = std::move(connection)](const std::string& host, std::int32_t port) {
      interfaces::NormalizedTarget target = connection(host, port);
      return ForwardTarget{std::move(target.text), target.rdp};
    };
  }

  PortForwardMux mux_;
};

class Muxes final : public interfaces::PortForwardMuxes {
 public:
  explicit Muxes(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  std::unique_ptr<interfaces::PortForwardMuxRecord> create(
      interfaces::PortForwardMuxStart start) override {
    if (!start.outgoing || !start.tunnel_allowed || !start.normalize) return nullptr;
    return std::make_unique<MuxRecord>(executor_, std::move(start));
  }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<interfaces::PortForwardMuxes> connection_port_forward_muxes(
    boost::asio::any_io_executor executor) {
  return std::make_shared<Muxes>(std::move(executor));
}

}  // namespace libquorvane::server::port_forward_mux
