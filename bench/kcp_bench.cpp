// KCP throughput and round trips against raw loopback TCP in the same run:
//  - the engine alone over a simulated lossy link (0, 1, 5 % loss; time simulated, so the figure is
//    the CPU cost of the protocol, with the goodput in simulated time as a counter);
//  - KcpStream over loopback UDP beside a plain TCP connection over loopback, both driven by one
//    Asio thread: bulk goodput and the round trip of a small message;
//  - KcpStream bulk goodput with each end on a thread of its own (as two processes would run it)
//    beside raw loopback UDP one way in datagrams of KCP's size, a sender thread with sendmmsg and
//    a receiver thread with recvmmsg, the same two threads: what our per-datagram work leaves of
//    what the socket delivers. The raw sender keeps KCP's window in flight and no more, moved on
//    by the receiver's credits, so that it never overruns its receiver. It goes plain (a message
//    per datagram) and segmented (runs of datagrams handed over with UDP_SEGMENT and taken
//    coalesced with UDP_GRO), the latter being what the socket carries with the kernel means KCP
//    uses where they are offered.
//  - the same two over a veth pair into a network namespace made by the benchmark, with nftables
//    dropping 0, 1 or 5 % of the packets each way (root only; skipped otherwise).
// At the end the program prints the KCP/TCP and KCP/UDP ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "libs/base/clock.h"
#include "libs/base/process.h"
#include "libs/vqz_common/kcp/kcp_engine.h"
#include "libs/vqz_common/kcp/lossy_link_fixture.h"
#include "src/kcp_stream/kcp_stream.h"

namespace {

namespace asio = boost::asio;
namespace kcp = vqz_common::kcp;
namespace ks = libquorvane::kcp_stream;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr std::size_t kBulkBytes = 8 << 20;
constexpr std::size_t kChunk = 64 << 10;
constexpr std::size_t kPingBytes = 64;

// ---- the engine over a simulated link ----

void BM_KcpEngineLossyLink(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const std::size_t bytes = 4 << 20;
  std::vector<std::uint8_t> data(bytes, 0x5a);
  std::array<std::uint8_t, 16384> chunk{};
  double simulated_ms = 0;
  for (auto _ : state) {
    base::FakeClock clock;
    kcp::LossyLink::Settings settings;
    settings.loss = loss;
    settings.delay = 5ms;
    kcp::LossyLink there(settings);
    settings.seed = 2;
    kcp::LossyLink back(settings);
    kcp::KcpEngine a(1, kcp::session_config(false),
                     [&](std::span<const std::uint8_t> d) { there.push(d, clock.now()); });
    kcp::KcpEngine b(1, kcp::session_config(false),
                     [&](std::span<const std::uint8_t> d) { back.push(d, clock.now()); });
    std::size_t written = 0, received = 0;
    const auto start = clock.now();
    while (received < bytes) {
      clock.advance(1ms);
      written += a.send(std::span(data).subspan(written));
      for (auto& d : there.pop_due(clock.now())) b.input(d);
      for (auto& d : back.pop_due(clock.now())) a.input(d);
      a.update(clock.now());
      b.update(clock.now());
      while (std::size_t n = b.recv(chunk)) received += n;
    }
    simulated_ms += std::chrono::duration<double, std::milli>(clock.now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["simulated_MBps"] =
      static_cast<double>(state.iterations() * bytes) / 1e6 / (simulated_ms / 1000.0);
}
BENCHMARK(BM_KcpEngineLossyLink)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

// ---- loopback: KCP over UDP and raw TCP ----

template <class Stream>
struct Pair {
  std::optional<Stream> a;
  std::optional<Stream> b;
};

template <class F>
void run(asio::io_context& io, F body) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
        io.stop();
      },
      asio::detached);
  io.restart();
  io.run_for(60s);
  if (!done) std::fprintf(stderr, "benchmark step did not finish\n");
}

// The two halves of opening a KCP stream pair without congestion control: `sa` connects to
// `sb`, `sb` accepts on the first datagram it receives.
asio::awaitable<void> connect_kcp(std::shared_ptr<udp::socket> sa, udp::endpoint to,
                                  std::optional<ks::KcpStream>& out) {
  ks::KcpStreamSetup setup;
  setup.congestion_control = false;
  auto s = co_await ks::open_kcp_stream(sa, to, std::move(setup));
  if (s) out.emplace(std::move(*s));
}

asio::awaitable<void> accept_kcp(std::shared_ptr<udp::socket> sb,
                                 std::optional<ks::KcpStream>& out) {
  std::vector<std::uint8_t> first(ks::kReceiveBufferSize);
  udp::endpoint from;
  first.resize(co_await sb->async_receive_from(asio::buffer(first), from, asio::use_awaitable));
  ks::KcpStreamSetup setup;
  setup.role = ks::KcpRole::kAccept;
  setup.first_datagram = std::move(first);
  setup.congestion_control = false;
  auto s = co_await ks::open_kcp_stream(sb, from, std::move(setup));
  if (s) out.emplace(std::move(*s));
}

Pair<ks::KcpStream> kcp_pair(asio::io_context& io, std::shared_ptr<udp::socket> sa,
                             std::shared_ptr<udp::socket> sb) {
  Pair<ks::KcpStream> pair;
  run(io, [&]() -> asio::awaitable<void> {
    co_await (connect_kcp(sa, sb->local_endpoint(), pair.a) && accept_kcp(sb, pair.b));
  });
  return pair;
}

Pair<ks::KcpStream> kcp_loopback_pair(asio::io_context& io) {
  const udp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  return kcp_pair(io, std::make_shared<udp::socket>(io, any_port),
                  std::make_shared<udp::socket>(io, any_port));
}

Pair<tcp::socket> tcp_pair(asio::io_context& io, tcp::acceptor& acceptor,
                           const tcp::endpoint& target) {
  Pair<tcp::socket> pair;
  pair.a.emplace(io);
  pair.a->connect(target);
  pair.b.emplace(acceptor.accept());
  pair.a->set_option(tcp::no_delay(true));
  pair.b->set_option(tcp::no_delay(true));
  return pair;
}

Pair<tcp::socket> tcp_loopback_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return tcp_pair(io, acceptor, acceptor.local_endpoint());
}

template <class Stream>
void bulk(benchmark::State& state, asio::io_context& io, Pair<Stream>& pair,
          std::size_t total = kBulkBytes) {
  if (!pair.a || !pair.b) {
    state.SkipWithError("could not connect");
    return;
  }
  std::vector<std::uint8_t> out(kChunk, 0xa5), in(kChunk);
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      auto writer = [&]() -> asio::awaitable<void> {
        for (std::size_t sent = 0; sent < total; sent += kChunk) {
          co_await asio::async_write(*pair.a, asio::buffer(out), asio::use_awaitable);
        }
      };
      auto reader = [&]() -> asio::awaitable<void> {
        for (std::size_t got = 0; got < total; got += kChunk) {
          co_await asio::async_read(*pair.b, asio::buffer(in), asio::use_awaitable);
        }
      };
      co_await (writer() && reader());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

template <class Stream>
void ping_pong(benchmark::State& state, asio::io_context& io, Pair<Stream>& pair) {
  if (!pair.a || !pair.b) {
    state.SkipWithError("could not connect");
    return;
  }
  constexpr int kRounds = 200;
  std::array<std::uint8_t, kPingBytes> ping{}, pong{};
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      auto echo = [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, kPingBytes> buf{};
        for (int i = 0; i < kRounds; ++i) {
          co_await asio::async_read(*pair.b, asio::buffer(buf), asio::use_awaitable);
          co_await asio::async_write(*pair.b, asio::buffer(buf), asio::use_awaitable);
        }
      };
      auto client = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          co_await asio::async_write(*pair.a, asio::buffer(ping), asio::use_awaitable);
          co_await asio::async_read(*pair.a, asio::buffer(pong), asio::use_awaitable);
        }
      };
      co_await (echo() && client());
    });
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}

void BM_KcpLoopbackUdpBulk(benchmark::State& state) {
  asio::io_context io;
  auto pair = kcp_loopback_pair(io);
  bulk(state, io, pair);
}
BENCHMARK(BM_KcpLoopbackUdpBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpLoopbackBulk(benchmark::State& state) {
  asio::io_context io;
  auto pair = tcp_loopback_pair(io);
  bulk(state, io, pair);
}
BENCHMARK(BM_TcpLoopbackBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KcpLoopbackUdpRoundTrip(benchmark::State& state) {
  asio::io_context io;
  auto pair = kcp_loopback_pair(io);
  ping_pong(state, io, pair);
}
BENCHMARK(BM_KcpLoopbackUdpRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpLoopbackRoundTrip(benchmark::State& state) {
  asio::io_context io;
  auto pair = tcp_loopback_pair(io);
  ping_pong(state, io, pair);
}
BENCHMARK(BM_TcpLoopbackRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- loopback, one way: raw UDP beside KcpStream with each end on its own thread ----

// CPU time the calling thread has used, in seconds.
double thread_cpu_seconds() { return static_cast<double>(bench::thread_cpu_ns()) * 1e-9; }

// CPU time each end's thread used, summed over a bench's iterations and reported per iteration
// in milliseconds: where a rate falls, it tells a side that works more per byte from one that
// waits (for the other side, or for a core).
struct ThreadCpu {
  double a = 0;
  double b = 0;
  void report(benchmark::State& state, const char* a_name, const char* b_name) const {
    state.counters[a_name] = benchmark::Counter(a * 1e3, benchmark::Counter::kAvgIterations);
    state.counters[b_name] = benchmark::Counter(b * 1e3, benchmark::Counter::kAvgIterations);
  }
};

// A full KCP datagram: the engine's MTU, header included.
constexpr std::size_t kUdpDatagram = 1200;
constexpr std::size_t kUdpBatch = 64;
constexpr std::size_t kUdpBulkBytes = 32 << 20;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Datagrams in one segmented send of the raw sender: as many full ones as fit below 64 KiB.
constexpr std::size_t kUdpSegments = 54;
// The raw receiver's slots when the kernel coalesces: one whole piece each.
constexpr std::size_t kCoalescedSlot = 65535;
constexpr std::size_t kCoalescedSlots = 8;
// The raw sender's window: KCP's own (1,024 full datagrams in flight). The receiver tells the
// sender how much it has taken each time another eighth of the window has arrived, as KCP's acks
// do; a sender that ran ahead of its receiver would only fill the socket and lose what does not
// fit, which says nothing about what the path delivers.
constexpr std::size_t kUdpWindowBytes = 1024 * kUdpDatagram;
constexpr std::size_t kUdpCreditStep = kUdpWindowBytes / 8;

// Raw UDP one way at the best rate the socket delivers without overrunning its receiver: the
// sender keeps at most kUdpWindowBytes in flight, and the receiver sends back on its socket the
// total it has taken (an 8-byte credit) every kUdpCreditStep bytes. The rate is the bytes
// delivered over the time from the first send to the last datagram received. Both sockets get the
// buffers a KCP stream asks for, which hold a whole window. Plain: kUdpBatch datagrams per
// sendmmsg, each its own message, and recvmmsg of single datagrams. Segmented (Arg 1), the same
// kernel means KCP uses where offered: each message of the sendmmsg is a run of kUdpSegments
// datagrams handed over with UDP_SEGMENT (the wire still carries 1,200-byte datagrams), and the
// receiver takes them coalesced (UDP_GRO); skipped where the kernel refuses either. A credit that
// does not come within kCreditWait counts what is in flight as lost (on loopback with these
// buffers none is; the "delivered_share" counter shows it).
void BM_RawUdpLoopbackOneWay(benchmark::State& state) {
  const bool segmented = state.range(0) != 0;
  FdCloser rx{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  FdCloser tx{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in tx_addr = addr;
  socklen_t len = sizeof addr;
  socklen_t tx_len = sizeof tx_addr;
  const timeval quiet{0, 200000};       // the receiver stops after this long without a datagram
  const timeval credit_wait{0, 20000};  // kCreditWait
  const int buffer = ks::kSocketBufferBytes;
  if (rx.fd < 0 || tx.fd < 0 || ::bind(rx.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(rx.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(tx.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(tx.fd, reinterpret_cast<sockaddr*>(&tx_addr), &tx_len) != 0 ||
      ::connect(rx.fd, reinterpret_cast<sockaddr*>(&tx_addr), tx_len) != 0 ||
      ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet) != 0 ||
      ::setsockopt(tx.fd, SOL_SOCKET, SO_RCVTIMEO, &credit_wait, sizeof credit_wait) != 0 ||
      ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
      ::setsockopt(tx.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0) {
    state.SkipWithError("could not set up the UDP sockets");
    return;
  }
  const int on = 1;
  if (segmented && ::setsockopt(rx.fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) {
    state.SkipWithError("the kernel does not coalesce UDP (UDP_GRO)");
    return;
  }
  // Per message: kUdpSegments datagrams (segmented) or one; messages per sendmmsg, as many as
  // fit the window's free room.
  const std::size_t per_message = segmented ? kUdpSegments : 1;
  const std::size_t message_bytes = per_message * kUdpDatagram;
  const std::size_t messages = segmented ? kUdpWindowBytes / message_bytes : kUdpBatch;
  const std::size_t total_messages = (kUdpBulkBytes + message_bytes - 1) / message_bytes;
  const std::size_t total = total_messages * message_bytes;
  std::vector<std::uint8_t> out(messages * message_bytes, 0xa5);
  std::vector<iovec> out_iov(messages);
  std::vector<mmsghdr> out_msgs(messages);
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint16_t));
  std::vector<std::uint8_t> control_storage(messages * kControl + alignof(cmsghdr));
  auto* out_control = reinterpret_cast<std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(control_storage.data()) + alignof(cmsghdr) - 1) &
      ~(std::uintptr_t{alignof(cmsghdr)} - 1));
  for (std::size_t i = 0; i < messages; ++i) {
    out_iov[i] = {out.data() + i * message_bytes, message_bytes};
    out_msgs[i].msg_hdr.msg_iov = &out_iov[i];
    out_msgs[i].msg_hdr.msg_iovlen = 1;
    if (segmented) {
      out_msgs[i].msg_hdr.msg_control = out_control + i * kControl;
      out_msgs[i].msg_hdr.msg_controllen = kControl;
      cmsghdr* c = CMSG_FIRSTHDR(&out_msgs[i].msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(kUdpDatagram);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
  }
  std::size_t delivered_total = 0, sent_total = 0, credit_waits = 0;
  ThreadCpu cpu;
  for (auto _ : state) {
    std::atomic<bool> ready{false};
    std::size_t delivered = 0;
    double receiver_cpu = 0;
    std::chrono::steady_clock::time_point last;
    std::thread receiver([&] {
      const double cpu_start = thread_cpu_seconds();
      const std::size_t slot = segmented ? kCoalescedSlot : 1500;
      const std::size_t slots = segmented ? kCoalescedSlots : kUdpBatch;
      std::vector<std::uint8_t> in(slots * slot);
      std::vector<iovec> iov(slots);
      std::vector<mmsghdr> msgs(slots);
      for (std::size_t i = 0; i < slots; ++i) {
        iov[i] = {in.data() + i * slot, slot};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      ready = true;
      std::uint64_t credited = 0;
      while (delivered < total) {
        const int n =
            ::recvmmsg(rx.fd, msgs.data(), static_cast<unsigned>(slots), MSG_WAITFORONE, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // quiet for too long (the rest was lost), or shut down
        for (int i = 0; i < n; ++i) delivered += msgs[static_cast<std::size_t>(i)].msg_len;
        last = std::chrono::steady_clock::now();
        if (delivered - credited >= kUdpCreditStep || delivered >= total) {
          credited = delivered;
          (void)::send(rx.fd, &credited, sizeof credited, 0);
        }
      }
      receiver_cpu = thread_cpu_seconds() - cpu_start;
    });
    while (!ready) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    const double sender_cpu_start = thread_cpu_seconds();
    std::size_t sent = 0;
    std::uint64_t credit = 0;  // the receiver's last word: bytes taken
    std::size_t written_off = 0;
    auto take_credit = [&](int flags) {
      std::uint64_t c = 0;
      bool any = false;
      while (::recv(tx.fd, &c, sizeof c, flags) == static_cast<ssize_t>(sizeof c)) {
        credit = std::max(credit, c);
        any = true;
        flags |= MSG_DONTWAIT;
      }
      return any;
    };
    bool refused = false;
    while (sent < total) {
      std::size_t in_flight = sent - std::min<std::size_t>(sent, credit + written_off);
      if (in_flight + message_bytes > kUdpWindowBytes) {
        if (!take_credit(MSG_DONTWAIT) && !take_credit(0)) {
          ++credit_waits;  // no word within kCreditWait: what is in flight was lost
          written_off = sent - std::min<std::size_t>(sent, credit);
        }
        continue;
      }
      const std::size_t room = (kUdpWindowBytes - in_flight) / message_bytes;
      const std::size_t batch = std::min({messages, room, (total - sent) / message_bytes});
      const int n = ::sendmmsg(tx.fd, out_msgs.data(), static_cast<unsigned>(batch), 0);
      if (n < 0) {
        if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
        refused = segmented && sent == 0;
        break;
      }
      sent += static_cast<std::size_t>(n) * message_bytes;
    }
    if (sent < total) ::shutdown(rx.fd, SHUT_RD);  // ends the receiver's wait
    cpu.a += thread_cpu_seconds() - sender_cpu_start;
    receiver.join();
    cpu.b += receiver_cpu;
    if (sent < total) {
      state.SkipWithError(refused ? "the kernel refuses UDP_SEGMENT" : "the raw sender failed");
      break;
    }
    (void)take_credit(MSG_DONTWAIT);  // the last credit, so none is left for the next round
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    delivered_total += delivered;
    sent_total += sent;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered_total));
  state.counters["delivered_share"] =
      sent_total ? static_cast<double>(delivered_total) / static_cast<double>(sent_total) : 0;
  state.counters["credit_waits"] = static_cast<double>(credit_waits);
  cpu.report(state, "sender_cpu_ms", "receiver_cpu_ms");
}
BENCHMARK(BM_RawUdpLoopbackOneWay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Runs one body on each context, each context on a thread of its own, until both bodies are done;
// adds each thread's CPU time to `cpu` when given.
template <class A, class B>
void run_two(asio::io_context& io_a, A body_a, asio::io_context& io_b, B body_b,
             ThreadCpu* cpu = nullptr) {
  std::atomic<int> remaining{2};
  auto finish = [&] {
    if (--remaining == 0) {
      asio::post(io_a, [&] { io_a.stop(); });
      asio::post(io_b, [&] { io_b.stop(); });
    }
  };
  asio::co_spawn(
      io_a,
      [&]() -> asio::awaitable<void> {
        co_await body_a();
        finish();
      },
      asio::detached);
  asio::co_spawn(
      io_b,
      [&]() -> asio::awaitable<void> {
        co_await body_b();
        finish();
      },
      asio::detached);
  io_a.restart();
  io_b.restart();
  double b_cpu = 0;
  std::thread tb([&] {
    const double start = thread_cpu_seconds();
    io_b.run_for(60s);
    b_cpu = thread_cpu_seconds() - start;
  });
  const double a_start = thread_cpu_seconds();
  io_a.run_for(60s);
  const double a_cpu = thread_cpu_seconds() - a_start;
  tb.join();
  if (cpu) {
    cpu->a += a_cpu;
    cpu->b += b_cpu;
  }
  if (remaining != 0) std::fprintf(stderr, "benchmark step did not finish\n");
}

void BM_KcpLoopbackUdpBulkTwoThreads(benchmark::State& state) {
  asio::io_context io_a, io_b;
  const udp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  auto sa = std::make_shared<udp::socket>(io_a, any_port);
  auto sb = std::make_shared<udp::socket>(io_b, any_port);
  Pair<ks::KcpStream> pair;
  run_two(
      io_a, [&]() { return connect_kcp(sa, sb->local_endpoint(), pair.a); }, io_b,
      [&]() { return accept_kcp(sb, pair.b); });
  if (!pair.a || !pair.b) {
    state.SkipWithError("could not connect");
    return;
  }
  const std::size_t total = kUdpBulkBytes;
  std::vector<std::uint8_t> out(kChunk, 0xa5), in(kChunk);
  ThreadCpu cpu;
  for (auto _ : state) {
    run_two(
        io_a,
        [&]() -> asio::awaitable<void> {
          for (std::size_t sent = 0; sent < total; sent += kChunk) {
            co_await asio::async_write(*pair.a, asio::buffer(out), asio::use_awaitable);
          }
        },
        io_b,
        [&]() -> asio::awaitable<void> {
          for (std::size_t got = 0; got < total; got += kChunk) {
            co_await asio::async_read(*pair.b, asio::buffer(in), asio::use_awaitable);
          }
        },
        &cpu);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  cpu.report(state, "sender_cpu_ms", "receiver_cpu_ms");
  // The streams end on the thread that runs their context.
  run_two(
      io_a,
      [&]() -> asio::awaitable<void> {
        pair.a.reset();
        co_return;
      },
      io_b,
      [&]() -> asio::awaitable<void> {
        pair.b.reset();
        co_return;
      });
}
BENCHMARK(BM_KcpLoopbackUdpBulkTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a lossy veth link into a network namespace of the benchmark's own ----

// A veth pair between this namespace and a new one; nftables on the ingress of each end drop
// `loss` % of the TCP and UDP packets in each direction. Needs root (ip, nft); the benchmarks skip
// without it. A packet here is what crosses the pair in one piece: a segmented UDP send (up to 54
// of KCP's datagrams) or a TCP segment of up to 64 KiB, so a drop loses a whole run of datagrams
// or wire segments. Making each end take one packet per piece (gso_max_segs 1) would drop single
// datagrams, but it made TCP on the pair ten times slower than KCP without any loss (47 to 70
// against 460 to 660 MB/s in one run), so the pieces stay as the kernel makes them.
class LossyVeth {
 public:
  static LossyVeth* get() {
    static std::unique_ptr<LossyVeth> instance = [] {
      auto v = std::unique_ptr<LossyVeth>(new LossyVeth());
      if (!v->set_up()) v.reset();
      return v;
    }();
    return instance.get();
  }

  ~LossyVeth() {
    (void)base::run_process({"nft", "delete", "table", "netdev", table_});
    (void)base::run_process({"ip", "netns", "del", ns_});
  }

  bool set_loss(int percent) {
    if (percent == loss_) return true;
    // Dropped where packets arrive (ingress of each veth end), never where they leave: a drop on
    // the way out would fail the sender's send call, which is not what a lossy path does.
    const std::string rule = percent > 0 ? "add rule netdev " + table_ +
                                               " in meta l4proto { tcp, udp } numgen random mod "
                                               "100 < " +
                                               std::to_string(percent) + " drop\n"
                                         : "";
    const std::string script = "flush chain netdev " + table_ + " in\n" + rule;
    if (!nft_host(script) || !nft_ns(script)) return false;
    loss_ = percent;
    return true;
  }

  // Runs `f` on a thread inside the namespace: the sockets it opens belong there.
  template <class F>
  void inside(F f) const {
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) f();
      if (fd >= 0) ::close(fd);
    });
    t.join();
  }

  asio::ip::address_v4 host_addr() const { return host_; }
  asio::ip::address_v4 ns_addr() const { return peer_; }

 private:
  LossyVeth() {
    const int id = static_cast<int>(::getpid() % 100000);
    ns_ = "pvkcp" + std::to_string(id);
    veth_host_ = "pvk" + std::to_string(id) + "a";
    veth_ns_ = "pvk" + std::to_string(id) + "b";
    table_ = "pvkcploss" + std::to_string(id);
    const int net = 1 + id % 250;
    host_ = asio::ip::make_address_v4("10.231." + std::to_string(net) + ".1");
    peer_ = asio::ip::make_address_v4("10.231." + std::to_string(net) + ".2");
  }

  static bool ok(const std::vector<std::string>& argv, const base::ProcessOptions& options = {}) {
    auto r = base::run_process(argv, options);
    if (!r || !r->success()) {
      std::fprintf(stderr, "lossy link set-up: %s failed: %s\n", argv[0].c_str(),
                   r ? r->err.c_str() : r.error().message().c_str());
      return false;
    }
    return true;
  }

  bool nft_ns(const std::string& script) const {
    base::ProcessOptions options;
    options.stdin_data = script;
    return ok({"ip", "netns", "exec", ns_, "nft", "-f", "-"}, options);
  }
  bool nft_host(const std::string& script) const {
    base::ProcessOptions options;
    options.stdin_data = script;
    return ok({"nft", "-f", "-"}, options);
  }
  std::string ingress_table(const std::string& device) const {
    return "table netdev " + table_ + " {\n  chain in { type filter hook ingress device \"" +
           device + "\" priority 0; policy accept; }\n}\n";
  }

  bool set_up() {
    if (::geteuid() != 0) return false;
    const std::string host_cidr = host_.to_string() + "/30";
    const std::string ns_cidr = peer_.to_string() + "/30";
    return ok({"ip", "netns", "add", ns_}) &&
           ok({"ip", "link", "add", veth_host_, "type", "veth", "peer", "name", veth_ns_, "netns",
               ns_}) &&
           ok({"ip", "addr", "add", host_cidr, "dev", veth_host_}) &&
           ok({"ip", "link", "set", veth_host_, "up"}) &&
           ok({"ip", "netns", "exec", ns_, "ip", "addr", "add", ns_cidr, "dev", veth_ns_}) &&
           ok({"ip", "netns", "exec", ns_, "ip", "link", "set", veth_ns_, "up"}) &&
           ok({"ip", "netns", "exec", ns_, "ip", "link", "set", "lo", "up"}) &&
           nft_host(ingress_table(veth_host_)) && nft_ns(ingress_table(veth_ns_));
  }

  std::string ns_, veth_host_, veth_ns_, table_;
  asio::ip::address_v4 host_, peer_;
  int loss_ = 0;
};

constexpr std::size_t kVethBulkBytes = 2 << 20;

template <class Body>
void on_veth(benchmark::State& state, Body body) {
  LossyVeth* veth = LossyVeth::get();
  if (!veth) {
    state.SkipWithError("needs root, ip and nft for the lossy veth link");
    return;
  }
  if (!veth->set_loss(static_cast<int>(state.range(0)))) {
    state.SkipWithError("could not set the loss rule");
    return;
  }
  body(*veth);
}

Pair<ks::KcpStream> kcp_veth_pair(asio::io_context& io, const LossyVeth& veth) {
  auto sa = std::make_shared<udp::socket>(io, udp::endpoint(veth.host_addr(), 0));
  std::shared_ptr<udp::socket> sb;
  veth.inside([&] { sb = std::make_shared<udp::socket>(io, udp::endpoint(veth.ns_addr(), 0)); });
  return kcp_pair(io, sa, sb);
}

Pair<tcp::socket> tcp_veth_pair(asio::io_context& io, const LossyVeth& veth) {
  std::optional<tcp::acceptor> acceptor;
  veth.inside([&] { acceptor.emplace(io, tcp::endpoint(veth.ns_addr(), 0)); });
  return tcp_pair(io, *acceptor, acceptor->local_endpoint());
}

// Bulk transfer and round trips over the lossy veth link (its loss the benchmark's argument), on
// a pair that `make_pair` makes there.
template <class MakePair>
void veth_bulk(benchmark::State& state, MakePair make_pair) {
  on_veth(state, [&](const LossyVeth& veth) {
    asio::io_context io;
    auto pair = make_pair(io, veth);
    bulk(state, io, pair, kVethBulkBytes);
  });
}

template <class MakePair>
void veth_round_trips(benchmark::State& state, MakePair make_pair) {
  on_veth(state, [&](const LossyVeth& veth) {
    asio::io_context io;
    auto pair = make_pair(io, veth);
    ping_pong(state, io, pair);
  });
}

// The veth runs: no loss, 1 % and 5 %, `iterations` each.
template <int iterations>
void veth_losses(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Arg(5)->Iterations(iterations)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_KcpVethBulk(benchmark::State& state) { veth_bulk(state, kcp_veth_pair); }
BENCHMARK(BM_KcpVethBulk)->Apply(veth_losses<3>);

void BM_TcpVethBulk(benchmark::State& state) { veth_bulk(state, tcp_veth_pair); }
BENCHMARK(BM_TcpVethBulk)->Apply(veth_losses<3>);

void BM_KcpVethRoundTrip(benchmark::State& state) { veth_round_trips(state, kcp_veth_pair); }
BENCHMARK(BM_KcpVethRoundTrip)->Apply(veth_losses<2>);

void BM_TcpVethRoundTrip(benchmark::State& state) { veth_round_trips(state, tcp_veth_pair); }
BENCHMARK(BM_TcpVethRoundTrip)->Apply(veth_losses<2>);

// The ratios printed after the table, in per cent: the median and the lowest of the paired
// repetitions.
class KcpRatioReporter : public bench::RatioReporter {
 public:
  void print_ratios() const {
    std::printf("\nRatios (median, lowest of the paired repetitions):\n");
    std::printf("\nKCP beside TCP (same run):\n");
    ratio("bulk goodput, KCP/UDP vs TCP", "BM_KcpLoopbackUdpBulk/real_time",
          "BM_TcpLoopbackBulk/real_time");
    ratio("round trips per second, KCP/UDP vs TCP", "BM_KcpLoopbackUdpRoundTrip/real_time",
          "BM_TcpLoopbackRoundTrip/real_time");
    std::printf("\nKCP beside raw UDP one way, %zu-byte datagrams (same run):\n", kUdpDatagram);
    ratio("raw segmented+coalesced vs raw plain", "BM_RawUdpLoopbackOneWay/1/manual_time",
          "BM_RawUdpLoopbackOneWay/0/manual_time");
    for (const char* raw : {"0", "1"}) {
      const std::string yardstick = std::string("BM_RawUdpLoopbackOneWay/") + raw + "/manual_time";
      const std::string against = raw[0] == '0' ? " vs raw plain" : " vs raw segmented";
      ratio(("one thread" + against).c_str(), "BM_KcpLoopbackUdpBulk/real_time", yardstick);
      ratio(("own threads" + against).c_str(), "BM_KcpLoopbackUdpBulkTwoThreads/real_time",
            yardstick);
    }
    for (const char* loss : {"0", "1", "5"}) {
      const std::string l = loss;
      ratio(("veth " + l + " % loss: goodput, KCP vs TCP").c_str(),
            "BM_KcpVethBulk/" + l + "/iterations:3/real_time",
            "BM_TcpVethBulk/" + l + "/iterations:3/real_time");
      ratio(("veth " + l + " % loss: round trips, KCP vs TCP").c_str(),
            "BM_KcpVethRoundTrip/" + l + "/iterations:2/real_time",
            "BM_TcpVethRoundTrip/" + l + "/iterations:2/real_time");
    }
    ratio("engine CPU throughput, 1 % loss vs none", "BM_KcpEngineLossyLink/1",
          "BM_KcpEngineLossyLink/0");
    ratio("engine CPU throughput, 5 % loss vs none", "BM_KcpEngineLossyLink/5",
          "BM_KcpEngineLossyLink/0");
  }

 private:
  void ratio(const char* label, const std::string& a, const std::string& b) const {
    const auto r = ratios(a, b);
    if (!r) return;
    std::printf("  %-45s %6.1f %% %6.1f %%\n", label, 100.0 * r->median.ratio,
                100.0 * r->lowest.ratio);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KcpRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
