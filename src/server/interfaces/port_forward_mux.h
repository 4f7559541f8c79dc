#pragma once

// The multiplexed port forward of a connection whose login asked for one: a record owned by the
// connection, made at login and handed every channel frame after it. Dropping the record ends
// every channel of the connection without telling the peer.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proto/message.pb.h"
#include "src/server/service/service.h"

namespace libquorvane::server::interfaces {

class PortForwardMuxRecord {
 public:
  virtual ~PortForwardMuxRecord() = default;
  // Applies one received frame; answers go to the connection's outgoing queue at once. Runs in
  // the connection's task.
  virtual void handle(const vqz::PortForwardChannel& frame) = 0;
};

// A requested host and port after the connection's normalisation.
struct NormalizedTarget {
  std::string text;  // "host:port"
  bool rdp = false;
};

struct PortForwardMuxStart {
  // The login's target, normalised: the only one a channel may name.
  std::string authorized_target;
  // The connection's outgoing queue.
  std::shared_ptr<service::MessageSender> outgoing;
  // The connection's "enable-tunnel" permission, read at every `open`.
  std::function<bool()> tunnel_allowed;
  // The connection's normalisation of a requested host and port (as at login).
  std::function<NormalizedTarget(const std::string& host, std::int32_t port)> normalize;
  // The executor of the connection's task (its strand): each channel's reader and writer run on
  // a strand of it, so that a channel's frames and credit, handled in the connection's task,
  // resume them on the thread that brought them. None: a strand of the shared runtime.
  std::optional<boost::asio::any_io_executor> connection_executor;
};

class PortForwardMuxes {
 public:
  virtual ~PortForwardMuxes() = default;
  virtual std::unique_ptr<PortForwardMuxRecord> create(PortForwardMuxStart start) = 0;
};

}  // namespace libquorvane::server::interfaces
