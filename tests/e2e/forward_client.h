#pragma once

// The headless client (tools/headless-client) with one port forward, as the port forward tests
// start it: a HOME of its own, the server reached by ID through the test relay, and the forward
// listening on 127.0.0.1 before the test goes on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/input_session.h"

namespace input_e2e {

// The server, its connection manager and the X client on its display, with forwarding clients.
class ForwardClientTest : public InputSessionTest {
 protected:
  struct ForwardClient {
    std::uint16_t target_port = 0;  // on the server's loopback
    bool multiplex = true;          // else the classic forward, one session per connection
    std::string password = std::string(kPassword);
    std::string path = "/usr/bin:/bin";  // the client's PATH
    int seconds = 300;                   // how long the client runs at most
    std::chrono::seconds listen_within = 30s;
  };

  // A client forwarding 127.0.0.1:`local_port` (0: a port of the client's choosing) to `f`'s
  // target; `local_port` is then the port it listens on. Its output goes to
  // "forward-out-N.jsonl", numbered by client.
  std::unique_ptr<HeadlessProcess> start_forward(const ForwardClient& f,
                                                 std::uint16_t& local_port) {
    auto env = client_env();
    env["PATH"] = f.path;
    std::vector<std::string> args =
        client_args(f.password, {"--seconds=" + std::to_string(f.seconds),
                                 "--forward=" + std::to_string(local_port) +
                                     ":127.0.0.1:" + std::to_string(f.target_port)});
    if (!f.multiplex) args.push_back("--forward-mux=N");
    const std::string n = std::to_string(++clients_);
    auto c = std::make_unique<HeadlessProcess>(args, env,
                                               home_->root() / ("forward-out-" + n + ".jsonl"),
                                               home_->root() / "client-log.txt");
    EXPECT_TRUE(c->started());
    auto listening =
        c->wait_line([](const json& j) { return is_event(j, "listening"); }, f.listen_within);
    EXPECT_TRUE(listening) << client_diagnostics(*c);
    if (listening) local_port = (*listening)["port"].get<std::uint16_t>();
    return c;
  }

  // Closes the client's forward and waits `within` for its end.
  void close_forward(HeadlessProcess& c, std::chrono::seconds within) {
    c.send({{"type", "close"}});
    EXPECT_TRUE(c.wait_line([](const json& j) { return is_event(j, "forward-end"); }, within))
        << client_diagnostics(c);
  }

 private:
  int clients_ = 0;
};

}  // namespace input_e2e
