#include "src/rendezvous_mediator/latency_test_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <vector>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/rendezvous_mediator/rendezvous_address.h"

namespace libquorvane::rendezvous_mediator {

asio::awaitable<void> test_rendezvous_server_latency(
    const vqz_common::transport::Connector& connector, std::string host, std::uint64_t timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  const std::string target = rendezvous_mediator::parse_rendezvous_address(host);
  std::int64_t latency = -1;
  auto stream = co_await connector.connect_tcp(target, timeout_ms);
  if (stream) {
    stream->close();
    latency = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  }
  vqz_common::config::update_latency(host, latency);
}

asio::awaitable<void> test_rendezvous_servers(const vqz_common::transport::Connector& connector,
                                              std::uint64_t timeout_ms) {
  const auto servers = vqz_common::config::get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  auto executor = co_await asio::this_coro::executor;
  // All at once; each reports on its own as it ends.
  using Op = decltype(asio::co_spawn(executor, test_rendezvous_server_latency(connector, "", 0),
                                     asio::deferred));
  std::vector<Op> ops;
  for (const auto& host : servers) {
    ops.push_back(asio::co_spawn(
        executor, test_rendezvous_server_latency(connector, host, timeout_ms), asio::deferred));
  }
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  vqz_common::config::reset_server_latencies();
}

void test_rendezvous_servers_blocking(const vqz_common::transport::Connector& connector) {
  (void)vqz_common::runtime::block_on(test_rendezvous_servers(connector));
}

}  // namespace libquorvane::rendezvous_mediator
