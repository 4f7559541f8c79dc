// Port forwards between two real processes: the headless client (tools/headless-client) with a
// forward listens on 127.0.0.1 and reaches the per-user server ("--server" beside a stand-in
// connection manager) by ID through the test ID server's relay; the server connects each
// forwarded connection to a target on its loopback: an echo server of the test, "python3 -m
// http.server" fetched with curl, a target that closes at once, and a closed port. Both the
// classic forward (one session per connection) and the multiplexed one (one session, a channel
// per connection) are run.
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "libs/base/process.h"
#include "tests/e2e/forward_client.h"
#include "tests/support/echo_target.h"

namespace {

using namespace input_e2e;
namespace asio = boost::asio;
using asio::ip::tcp;

// Targets on the namespace's loopback, served on a thread of their own.
class Targets {
 public:
  Targets() : closing_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, serve_closing(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Targets() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t echo_port() const { return echo_.port(); }
  std::uint16_t closing_port() const { return closing_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve_closing() {
    for (;;) {
      auto [ec, socket] = co_await closing_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }

  asio::io_context io_;
  test_support::EchoTarget echo_{io_.get_executor()};
  tcp::acceptor closing_;
  std::thread thread_;
};

std::string pattern(std::size_t n, char base) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 23);
  return s;
}

using test_support::free_port;
using test_support::round_trip;

// Connects and waits for the end; true when the connection was closed without any byte.
bool closed_at_once(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return false;
  char byte;
  const auto n = s.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && ec;
}

class PortForwardSessionTest : public ForwardClientTest {
 protected:
  std::unique_ptr<HeadlessProcess> forward(std::uint16_t target_port, bool multiplex,
                                           std::uint16_t& local_port, bool rdp = false,
                                           const std::string& path = "/usr/bin:/bin",
                                           const std::string& password = std::string(kPassword)) {
    local_port = rdp ? 0 : free_port();
    return start_forward(
        {.target_port = target_port, .multiplex = multiplex, .password = password, .path = path},
        local_port);
  }

  void close(HeadlessProcess& c) { close_forward(c, 30s); }

  std::vector<json> msgboxes(HeadlessProcess& c) {
    std::vector<json> out;
    for (const auto& j : c.lines())
      if (is_event(j, "msgbox")) out.push_back(j);
    return out;
  }

  // Made in the test's network namespace, which SetUp enters.
  void start() {
    start_server();
    targets_.emplace();
  }

  std::optional<Targets> targets_;
};

// "python3 -m http.server" on the loopback, serving one file.
class HttpServer {
 public:
  HttpServer(const fs::path& dir, std::uint16_t port) {
    auto pid = base::spawn_process({"python3", "-m", "http.server", std::to_string(port), "--bind",
                                    "127.0.0.1", "--directory", dir.string()});
    if (pid) pid_ = *pid;
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::address_v4::loopback(), port}, ec);
      if (!ec) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~HttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(PortForwardSessionTest, AClassicForwardCarriesEchoAndHttp) {
  start();
  if (HasFatalFailure()) return;
  std::uint16_t local = 0;
  auto c = forward(targets_->echo_port(), false, local);
  ASSERT_TRUE(c);
  const std::string marker = "PLAINTEXT-MARKER-" + pattern(40, 'a');
  std::string data = marker + pattern(3'000'000, 'k') + marker;
  EXPECT_TRUE(round_trip(local, data) == data) << client_diagnostics(*c);
  EXPECT_EQ(round_trip(local, "second"), "second") << client_diagnostics(*c);
  EXPECT_TRUE(msgboxes(*c).empty()) << client_diagnostics(*c);
  close(*c);

  // A web server behind the forward, fetched with curl.
  const fs::path site = home_->root() / "site";
  fs::create_directories(site);
  const std::string page = "<html>" + pattern(200'000, 'h') + "</html>";
  ASSERT_TRUE(base::write_file_atomic(site / "page.html", page));
  const auto http_port = free_port();
  HttpServer http(site, http_port);
  ASSERT_TRUE(http.ready());
  auto h = forward(http_port, false, local);
  ASSERT_TRUE(h);
  auto fetched = base::run_process({"curl", "-sS", "--max-time", "60",
                                    "http://127.0.0.1:" + std::to_string(local) + "/page.html"});
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(fetched->success()) << fetched->err << client_diagnostics(*h);
  EXPECT_TRUE(fetched->out == page) << fetched->out.size() << client_diagnostics(*h);
  close(*h);
}

TEST_F(PortForwardSessionTest, AMultiplexedForwardCarriesManyChannelsInOneSession) {
  start();
  if (HasFatalFailure()) return;
  std::uint16_t local = 0;
  auto c = forward(targets_->echo_port(), true, local);
  ASSERT_TRUE(c);
  std::vector<std::thread> clients;
  std::vector<std::string> got(8), sent(8);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = pattern(500'000 + i * 1000, static_cast<char>('A' + i));
    clients.emplace_back([&, i] { got[i] = round_trip(local, sent[i]); });
  }
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_TRUE(got[i] == sent[i]) << i << client_diagnostics(*c);
  EXPECT_TRUE(msgboxes(*c).empty()) << client_diagnostics(*c);
  close(*c);
}

// The login waits at the password prompt while the local client sends 300,000 bytes; once the
// right password is given they are the first channel's first bytes, before what comes later.
TEST_F(PortForwardSessionTest, BytesSentDuringTheLoginReachTheTargetFirstAndInOrder) {
  start();
  if (HasFatalFailure()) return;
  std::uint16_t local = 0;
  auto c = forward(targets_->echo_port(), true, local, false, "/usr/bin:/bin", "not-the-password");
  ASSERT_TRUE(c);
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), local}, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto prompt = c->wait_line(
      [](const json& j) { return is_event(j, "msgbox") && j["type"] == "re-input-password"; }, 60s);
  ASSERT_TRUE(prompt) << client_diagnostics(*c);
  const std::string during = pattern(300'000, 'd');
  std::promise<bool> written;
  auto done = written.get_future();
  std::thread writer([&] {
    boost::system::error_code wec;
    asio::write(s, asio::buffer(during), wec);
    written.set_value(!wec);
  });
  const bool in_time = done.wait_for(60s) == std::future_status::ready;
  if (!in_time) s.shutdown(tcp::socket::shutdown_both, ec);
  writer.join();
  ASSERT_TRUE(in_time && done.get()) << client_diagnostics(*c);
  // Lines of other types than the requests take: one without a text type is passed over, a
  // login without a text password is refused; the client reads on to the right login.
  const json mistyped = {{"type", "login"}, {"password", 5}};
  EXPECT_TRUE(c->send({{"type", 7}}));
  EXPECT_TRUE(c->send(mistyped));
  EXPECT_TRUE(c->wait_line(
      [&](const json& j) { return is_event(j, "script-error") && j["line"] == mistyped.dump(); },
      20s))
      << client_diagnostics(*c);
  EXPECT_TRUE(c->send({{"type", "login"}, {"password", std::string(kPassword)}}));
  const std::string after = "AFTER-THE-LOGIN-" + pattern(50'000, 'q');
  std::string back(during.size() + after.size(), '\0');
  std::promise<void> read;
  auto read_done = read.get_future();
  std::thread reader([&] {
    boost::system::error_code rec;
    back.resize(asio::read(s, asio::buffer(back), rec));
    read.set_value();
  });
  std::thread later([&] {
    boost::system::error_code wec;
    asio::write(s, asio::buffer(after), wec);
  });
  // A forward that stops fails the test instead of hanging it.
  if (read_done.wait_for(120s) != std::future_status::ready)
    s.shutdown(tcp::socket::shutdown_both, ec);
  reader.join();
  later.join();
  EXPECT_TRUE(back == during + after) << back.size() << client_diagnostics(*c);
  close(*c);
}

TEST_F(PortForwardSessionTest, AClosingTargetAndAClosedPortEndTheirConnections) {
  start();
  if (HasFatalFailure()) return;
  std::uint16_t local = 0;
  auto c = forward(targets_->closing_port(), true, local);
  ASSERT_TRUE(c);
  EXPECT_TRUE(closed_at_once(local)) << client_diagnostics(*c);
  close(*c);

  // A port bound but not listening refuses every connection, and nothing else can take it.
  asio::io_context io;
  tcp::socket bound(io);
  bound.open(tcp::v4());
  bound.bind({asio::ip::address_v4::loopback(), 0});
  const auto closed = bound.local_endpoint().port();
  auto d = forward(closed, true, local);
  ASSERT_TRUE(d);
  EXPECT_TRUE(closed_at_once(local)) << client_diagnostics(*d);
  const std::string text = "Failed to access remote 127.0.0.1:" + std::to_string(closed) +
                           ". Please make sure it is reachable/open.";
  EXPECT_TRUE(d->wait_line(
      [&](const json& j) { return is_event(j, "msgbox") && j.value("text", "") == text; }, 30s))
      << client_diagnostics(*d);
  close(*d);
}

TEST_F(PortForwardSessionTest, AnRdpSessionStartsTheClientOnAFreePortAndTheRefusedServiceIsShown) {
  start();
  if (HasFatalFailure()) return;
  // "cmdkey" and "mstsc" stand-ins first on the client's search path. Each writes its
  // environment before its arguments: once the arguments are in, the environment is too.
  const fs::path fakes = home_->root() / "rdp-fakes";
  fs::create_directories(fakes);
  for (const std::string name : {"cmdkey", "mstsc"}) {
    const fs::path log = fakes / (name + ".log");
    ASSERT_TRUE(base::write_file_atomic(
        fakes / name,
        "#!/bin/sh\nenv >> '" + log.string() + ".env'\necho \"$*\" >> '" + log.string() + "'\n"));
    ::chmod((fakes / name).c_str(), 0755);
  }
  std::uint16_t local = 0;
  auto c = forward(0, true, local, true, fakes.string() + ":/usr/bin:/bin");
  ASSERT_TRUE(c);
  ASSERT_NE(local, 0);
  std::string mstsc;
  for (int i = 0; i < 500 && mstsc.empty(); ++i) {
    mstsc = read_text(fakes / "mstsc.log");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(mstsc, "/v:localhost:" + std::to_string(local) + "\n");
  EXPECT_EQ(read_text(fakes / "cmdkey.log"), "/delete:localhost\n");
  EXPECT_EQ(read_text(fakes / "mstsc.log.env").find("rdp_password"), std::string::npos);
  // Nothing listens on the server's 3389: the login is refused with the service's text.
  EXPECT_TRUE(closed_at_once(local)) << client_diagnostics(*c);
  EXPECT_TRUE(c->wait_line(
      [](const json& j) {
        return is_event(j, "msgbox") &&
               j.value("text", "") ==
                   "Failed to access remote RDP. Please make sure it is reachable/open.";
      },
      30s))
      << client_diagnostics(*c);
  close(*c);
}

}  // namespace
