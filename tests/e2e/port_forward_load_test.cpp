// Port forwards between two real processes under load: the headless client's multiplexed
// forward carries 64 connections at once (1 B to 64 MiB each, to an echo server beside the
// per-user server) while one more connection's reader takes 1 KiB a second; what the test
// relay carried holds none of the plaintext; a 257th live connection is closed at once;
// and a target whose SYNs are dropped (nftables in the test's namespace) is refused within the
// connect limit with the refusal text, by both the classic and the multiplexed forward.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/base/process.h"
#include "tests/e2e/forward_client.h"
#include "tests/support/echo_target.h"

namespace {

using namespace input_e2e;
namespace asio = boost::asio;
using asio::ip::tcp;

using test_support::free_port;

// Byte `offset` of connection `channel`: a repeat, a loss or a swap of any two chunks shows.
std::uint8_t pattern(std::uint32_t channel, std::uint64_t offset) {
  std::uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{channel} << 40);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<std::uint8_t>(x >> 56);
}

void fill(std::uint32_t channel, std::uint64_t offset, std::span<char> out) {
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(pattern(channel, offset + i));
}

// A blocking connection to the forward's listener; reads fail after `read_limit` of silence.
struct Connection {
  int fd = -1;
  explicit Connection(std::uint16_t port, int receive_buffer = 0,
                      std::chrono::seconds read_limit = std::chrono::seconds(180)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (receive_buffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval tv{static_cast<time_t>(read_limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd >= 0; }
  void shut() const { ::shutdown(fd, SHUT_RDWR); }
  bool write_all(const char* p, std::size_t n) const {
    while (n > 0) {
      const auto w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Bytes read into `out` (0 at the end, -1 on an error or the silence limit).
  ssize_t read_some(std::span<char> out) const {
    for (;;) {
      const auto n = ::recv(fd, out.data(), out.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
};

// Writes `size` pattern bytes of `channel` on one thread and checks what comes back on this one:
// "" when every byte came back once and in order, else what went wrong.
std::string echo_through(std::uint16_t port, std::uint32_t channel, std::uint64_t size) {
  Connection c(port);
  if (!c.ok()) return "connect failed";
  std::atomic<bool> wrote{true};
  std::thread writer([&] {
    std::vector<char> chunk(256 * 1024);
    for (std::uint64_t sent = 0; sent < size;) {
      const auto n = std::min<std::uint64_t>(chunk.size(), size - sent);
      fill(channel, sent, std::span<char>(chunk.data(), n));
      if (!c.write_all(chunk.data(), n)) {
        wrote = false;
        return;
      }
      sent += n;
    }
  });
  std::vector<char> buffer(256 * 1024);
  std::string failure;
  std::uint64_t got = 0;
  while (got < size) {
    const auto n = c.read_some(std::span<char>(buffer.data(), buffer.size()));
    if (n <= 0) {
      failure = "ended after " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (static_cast<std::uint8_t>(buffer[i]) != pattern(channel, got + i)) {
        failure = "byte " + std::to_string(got + i) + " differs";
        break;
      }
    }
    if (!failure.empty()) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (!failure.empty()) c.shut();
  writer.join();
  if (failure.empty() && !wrote) failure = "write failed";
  return failure;
}

class PortForwardLoadTest : public ForwardClientTest {
 protected:
  // The server registered with an ID server (and relay) living long enough for the load.
  void start(std::vector<std::string> rendezvous_args = {}) {
    rendezvous_args_ = std::move(rendezvous_args);
    start_password_server({}, {}, {}, 1800);
  }

  std::unique_ptr<HeadlessProcess> forward(std::uint16_t target_port, bool multiplex,
                                           std::uint16_t& local_port) {
    local_port = free_port();
    return start_forward(
        {.target_port = target_port, .multiplex = multiplex, .seconds = 1500, .listen_within = 60s},
        local_port);
  }

  void close(HeadlessProcess& c) { close_forward(c, 60s); }

  bool shows(HeadlessProcess& c, const std::string& text, std::chrono::seconds within) {
    return c
        .wait_line(
            [&](const json& j) { return is_event(j, "msgbox") && j.value("text", "") == text; },
            within)
        .has_value();
  }
};

// Connects and waits for the end; true when the connection was closed without any byte.
bool closed_at_once(std::uint16_t port) {
  Connection c(port);
  if (!c.ok()) return false;
  char byte;
  return c.read_some(std::span<char>(&byte, 1)) <= 0;
}

TEST_F(PortForwardLoadTest, SixtyFourChannelsCarryEveryByteInOrderBesideASlowReader) {
  test_support::EchoTarget echo{4, {.stop_pool = true}};
  start();
  if (HasFatalFailure()) return;
  std::uint16_t local = 0;
  auto c = forward(echo.port(), true, local);
  ASSERT_TRUE(c);

  // The slow reader: a small receive buffer, 1 KiB a second, far more sent than it takes.
  constexpr std::uint32_t kSlow = 1000;
  Connection slow(local, 4096, std::chrono::seconds(600));
  ASSERT_TRUE(slow.ok());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> slow_got{0};
  std::string slow_failure;
  std::thread slow_writer([&] {
    std::vector<char> chunk(64 * 1024);
    for (std::uint64_t sent = 0; sent < (64u << 20) && !stop; sent += chunk.size()) {
      fill(kSlow, sent, chunk);
      if (!slow.write_all(chunk.data(), chunk.size())) return;
    }
  });
  std::thread slow_reader([&] {
    std::array<char, 1024> buffer;
    while (!stop) {
      const auto n = slow.read_some(buffer);
      if (stop) break;
      if (n <= 0) {
        slow_failure = "the slow connection ended after " + std::to_string(slow_got) + " bytes";
        return;
      }
      for (ssize_t i = 0; i < n; ++i)
        if (static_cast<std::uint8_t>(buffer[i]) != pattern(kSlow, slow_got + i)) {
          slow_failure = "slow byte " + std::to_string(slow_got + i) + " differs";
          return;
        }
      slow_got += static_cast<std::uint64_t>(n);
      // The application's pace, not a wait for anything.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // The slow channel's first bytes came: it is open and its window is in use.
  for (int i = 0; i < 6000 && slow_got == 0 && slow_failure.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(slow_got.load(), 0u) << slow_failure << client_diagnostics(*c);

  // 64 channels at once: 1 B, 64 MiB and sizes between, none a multiple of a chunk.
  std::vector<std::uint64_t> sizes{1, 64u << 20};
  for (std::uint64_t k = 1; sizes.size() < 64; ++k) sizes.push_back(k * k * 347 + k * 7919);
  std::vector<std::string> failures(sizes.size());
  std::vector<std::thread> fast;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    fast.emplace_back(
        [&, i] { failures[i] = echo_through(local, static_cast<std::uint32_t>(i + 1), sizes[i]); });
  for (auto& t : fast) t.join();
  const std::uint64_t slow_at_end = slow_got;
  const bool slow_still_reading = slow_failure.empty();

  stop = true;
  slow.shut();
  slow_reader.join();
  slow_writer.join();

  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(failures[i], "") << "channel of " << sizes[i] << " bytes\n"
                               << (failures[i].empty() ? "" : client_diagnostics(*c));
  // The fast ones finished while the slow one was still reading, far from its end.
  EXPECT_TRUE(slow_still_reading) << slow_failure;
  EXPECT_LT(slow_at_end, std::uint64_t{64} << 20);
  close(*c);
}

TEST_F(PortForwardLoadTest, TheRelayCarriesNoPlaintextOfEitherForward) {
  test_support::EchoTarget echo{4, {.stop_pool = true}};
  const fs::path record = home_->root() / "relay-record.bin";
  start({"--relay-record=" + record.string()});
  if (HasFatalFailure()) return;
  const std::string marker = "PLAINTEXT-MARKER-7f3a91c2-through-the-forward";
  std::string data;
  while (data.size() < 400'000) data += marker + std::to_string(data.size());
  for (const bool multiplex : {false, true}) {
    std::uint16_t local = 0;
    auto c = forward(echo.port(), multiplex, local);
    ASSERT_TRUE(c);
    Connection conn(local);
    ASSERT_TRUE(conn.ok());
    std::thread writer([&] { conn.write_all(data.data(), data.size()); });
    std::string back(data.size(), '\0');
    std::size_t got = 0;
    while (got < back.size()) {
      const auto n = conn.read_some(std::span<char>(back.data() + got, back.size() - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    writer.join();
    EXPECT_TRUE(got == data.size() && back == data) << multiplex << client_diagnostics(*c);
    close(*c);
  }
  const std::string carried = read_text(record);
  // Both sessions crossed the relay, each way.
  EXPECT_GT(carried.size(), 4 * data.size()) << diagnostics();
  EXPECT_EQ(carried.find("PLAINTEXT-MARKER"), std::string::npos);
}

TEST_F(PortForwardLoadTest,
       TheTwoHundredFiftySeventhLiveConnectionIsClosedAndAFreedSlotIsUsedAgain) {
  test_support::EchoTarget echo{4, {.stop_pool = true}};
  start();
  if (HasFatalFailure()) return;
  std::uint16_t local = 0;
  auto c = forward(echo.port(), true, local);
  ASSERT_TRUE(c);
  // 256 live channels, each open: one byte went there and back.
  std::vector<std::unique_ptr<Connection>> live;
  for (int i = 0; i < 256; ++i) {
    auto conn = std::make_unique<Connection>(local);
    ASSERT_TRUE(conn->ok()) << i;
    const char byte = static_cast<char>(i);
    ASSERT_TRUE(conn->write_all(&byte, 1)) << i;
    char back = 0;
    ASSERT_EQ(conn->read_some(std::span<char>(&back, 1)), 1) << i << client_diagnostics(*c);
    EXPECT_EQ(back, byte);
    live.push_back(std::move(conn));
  }
  // The controlling side's own limit closes the 257th before it reaches the peer (whose refusal
  // text the scripted multiplexed session checks), without a notice.
  EXPECT_TRUE(closed_at_once(local)) << client_diagnostics(*c);
  // The ones open still carry bytes, and a channel closed makes room for a new one.
  const char byte = 'z';
  char back = 0;
  ASSERT_TRUE(live.back()->write_all(&byte, 1));
  EXPECT_EQ(live.back()->read_some(std::span<char>(&back, 1)), 1);
  EXPECT_EQ(back, 'z');
  live.front().reset();
  bool reopened = false;
  for (int i = 0; i < 100 && !reopened; ++i) {
    Connection again(local);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.write_all(&byte, 1));
    reopened = again.read_some(std::span<char>(&back, 1)) == 1;
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reopened) << client_diagnostics(*c);
  live.clear();
  for (const auto& j : c->lines()) EXPECT_FALSE(is_event(j, "msgbox")) << j.dump();
  close(*c);
}

TEST_F(PortForwardLoadTest, ATargetThatNeverAnswersIsRefusedWithinTheConnectLimit) {
  start();
  if (HasFatalFailure()) return;
  // SYNs to this port are dropped inside the test's namespace: a connect only times out.
  const std::uint16_t target = free_port();
  const std::string port = std::to_string(target);
  auto nft = base::run_process(
      {"nft",
       "add table ip forward_load_test ; add chain ip forward_load_test out { type filter "
       "hook output priority 0 ; } ; add rule ip forward_load_test out tcp dport " +
           port + " tcp flags syn drop"});
  ASSERT_TRUE(nft);
  ASSERT_TRUE(nft->success()) << nft->err;
  const std::string text =
      "Failed to access remote 127.0.0.1:" + port + ". Please make sure it is reachable/open.";
  for (const bool multiplex : {false, true}) {
    SCOPED_TRACE(multiplex ? "multiplexed" : "classic");
    std::uint16_t local = 0;
    auto c = forward(target, multiplex, local);
    ASSERT_TRUE(c);
    EXPECT_TRUE(closed_at_once(local)) << client_diagnostics(*c);
    EXPECT_TRUE(shows(*c, text, 60s)) << client_diagnostics(*c);
    close(*c);
  }
}

}  // namespace
