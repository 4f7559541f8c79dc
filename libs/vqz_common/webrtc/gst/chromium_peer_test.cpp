// ctest-label: integration
// The WebRTC stream against headless Chromium on the veth pair of the test namespace, both ways
// (the browser offers; we offer): the page (chromium_peer.html) cuts and joins fragments in its
// own script, echoes our frames and has its own echoed, opens a second channel and an unordered
// one that our side must refuse, and holds our certificate against our description as our peer
// holds its certificate against its description. Signalling goes through a small HTTP server on
// 127.0.0.1 in the namespace; the page reports on the console, which Chromium logs to stderr.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "libs/base/process.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/gst/test_network_test_support.h"
#include "libs/vqz_common/webrtc/sdp.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace vqz_common::webrtc {
namespace {

using base::proto::Bytes;
using nlohmann::json;
using runtime::block_on;
using namespace std::chrono_literals;

// The source folder comes from the environment if set, otherwise from the path this file was
// compiled under. A page that cannot be opened gives an empty string, which page_found() turns
// into a test failure.
std::string page_text() {
  const char* root = std::getenv("PELVANTOR_SOURCE_DIR");
  const std::filesystem::path dir = root
                                        ? std::filesystem::path(root) / "libs/vqz_common/webrtc/gst"
                                        : std::filesystem::path(__FILE__).parent_path();
  std::ifstream in(dir / "chromium_peer.html");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two queues of JSON messages: `to_page` served on GET /in (204 while empty), `from_page` filled
// by POST /out. One request per connection.
class SignalServer {
 public:
  SignalServer() : page_(page_text()) {
    // The port is left at 0 in the address, so the kernel picks a free one and getsockname reads
    // it back. If any step fails, port() stays 0 and no thread is started, which the test checks
    // before it launches the browser.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SignalServer() {
    // The thread is joined before the socket is closed, so it never polls a closed descriptor. An
    // idle server notices stop_ within the 100 ms of its poll.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  bool page_found() const { return !page_.empty(); }

  void send(json message) {
    std::lock_guard lock(mutex_);
    to_page_.push_back(message.dump());
  }
  std::optional<json> receive(std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    // Returns nullopt on time-out, or once close() was called and the queue is empty; messages
    // that had already arrived are still handed out after close().
    if (!arrived_.wait_for(lock, timeout, [this] { return !from_page_.empty() || stop_; }))
      return std::nullopt;
    if (from_page_.empty()) return std::nullopt;
    auto message = json::parse(from_page_.front(), nullptr, false);
    from_page_.pop_front();
    return message;
  }
  void close() {
    stop_ = true;
    arrived_.notify_all();
  }

 private:
  // One thread serves the requests one after another, so a slow client holds up the next one. The
  // short poll is what lets the loop look at stop_ between connections.
  void serve() {
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buffer[65536];
    std::size_t body_at = std::string::npos;
    std::size_t body_length = 0;
    for (;;) {
      pollfd wait{client, POLLIN, 0};
      // A client that sends nothing for five seconds is dropped, since it would otherwise block
      // the only serving thread.
      if (::poll(&wait, 1, 5000) <= 0) return;
      const ssize_t got = ::read(client, buffer, sizeof(buffer));
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
      if (body_at == std::string::npos) {
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        std::string head = request.substr(0, end);
        // Header names are case-insensitive in HTTP, so a lower-cased copy of the head is
        // searched; the request keeps its own case for the JSON body.
        std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
        // The 15 characters of "content-length:" are skipped and stoul passes over the space after
        // them: "content-length: 42" gives 42. Without the header the length stays 0 and the
        // request is complete at the end of its head.
        if (const auto at = head.find("content-length:"); at != std::string::npos)
          body_length = std::stoul(head.substr(at + 15));
      }
      if (request.size() >= body_at + body_length) break;
    }
    std::string status = "200 OK";
    std::string type = "application/json";
    std::string body;
    // Only the start of the request line is compared, so the role in "/page?role=offer" does not
    // matter here; the script in the page can read it from its own address.
    if (request.starts_with("GET /page")) {
      type = "text/html";
      body = page_;
    } else if (request.starts_with("GET /in")) {
      std::lock_guard lock(mutex_);
      // An empty queue is answered at once. Holding the request until a message came would also
      // keep the thread from taking the page's POST /out.
      if (to_page_.empty()) {
        status = "204 No Content";
      } else {
        body = to_page_.front();
        to_page_.pop_front();
      }
    } else if (request.starts_with("POST /out")) {
      std::lock_guard lock(mutex_);
      from_page_.push_back(request.substr(body_at, body_length));
      arrived_.notify_all();
    } else {
      status = "404 Not Found";
    }
    const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    // A write may accept only part of the reply, as can happen with a large page or description,
    // so the rest is sent in further rounds.
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t wrote = ::write(client, reply.data() + sent, reply.size() - sent);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
  }

  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  // Guards both queues, which the serving thread shares with the test's threads.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> to_page_;
  std::deque<std::string> from_page_;
};

// Headless Chromium on the page, its stderr collected; stopped (through `timeout`) at the end.
// The browser's HOME, XDG folders and temporary folder are below the profile's parent folder, so
// that nothing it keeps beside the profile (its crash reports, its single-instance socket) lands
// in the real home or the machine's /tmp.
class Browser {
 public:
  Browser(int port, const std::string& role, const std::string& profile) {
    const std::string home = std::filesystem::path(profile).parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(home + "/tmp", ec);
    // `timeout` ends the browser after 180 seconds even if the test never gets to stop it. With
    // the mDNS feature disabled, Chromium puts plain addresses into its host candidates instead of
    // .local names, which would need resolving. Logging to stderr is what brings the page's
    // console lines to the reader thread.
    auto child = base::spawn_piped_process(
        {"timeout", "180", "env", "HOME=" + home, "TMPDIR=" + home + "/tmp",
         "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
         "XDG_DATA_HOME=" + home + "/.local/share", "chromium", "--headless=new", "--no-sandbox",
         "--remote-debugging-port=0", "--disable-features=WebRtcHideLocalIpsWithMdns",
         "--enable-logging=stderr", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile,
         "http://127.0.0.1:" + std::to_string(port) + "/page?role=" + role});
    if (!child) return;
    process_ =
        test_support::ChildProcess(child->pid, test_support::ChildProcess::kAlsoSignalChildren);
    ::close(child->out_fd);
    // The thread reads until the end of stderr and owns the descriptor. Reading all the time also
    // keeps the browser from blocking on a full pipe.
    reader_ = std::thread([this, fd = child->err_fd] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        std::lock_guard lock(mutex_);
        log_.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Browser() {
    // The process is stopped before the join: the reader leaves its loop only when stderr ends,
    // which takes the exit of the processes that hold it open.
    process_.stop();
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return process_.pid() > 0; }

  // Whether the page reported `line` ("PELV-RESULT " and the text) within the time-out.
  bool wait_result(const std::string& text, std::chrono::seconds timeout = 60s) {
    // The whole log is searched from its beginning, so a result reported before this call counts
    // too and the checks may come in another order than the page's reports.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return log_.find("PELV-RESULT " + text) != std::string::npos; });
  }
  // The rest of the reported line that starts with `text`.
  std::string result_after(const std::string& text) {
    std::lock_guard lock(mutex_);
    const auto at = log_.find("PELV-RESULT " + text);
    if (at == std::string::npos) return "";
    // 12 is the length of "PELV-RESULT ". The value ends at a quote or a newline, because Chromium
    // logs console text in quotes: from "PELV-RESULT local fingerprint AB:CD" the text "local
    // fingerprint " gives AB:CD. The first matching line is used.
    const auto from = at + 12 + text.size();
    const auto end = log_.find_first_of("\"\n", from);
    return log_.substr(from, end - from);
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  test_support::ChildProcess process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string log_;
};

Bytes pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  // Without the mark byte 0 would be 5. The empty frame has no byte to mark, hence the size check.
  if (size > 0) bytes[0] = 'T';  // a frame the test made
  return Bytes::from_vector(std::move(bytes));
}

Bytes text_frame(std::string_view text) {
  return Bytes::from_vector(std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string upper(std::string text) {
  // The characters are passed as unsigned char because toupper is undefined for negative values
  // other than EOF.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Unwraps an endpoint text to the bare SDP that goes to the page. Either parse failing gives an
// empty string.
std::string description_sdp(const std::string& endpoint) {
  auto text = parse_webrtc_endpoint(endpoint);
  if (!text) return "";
  auto description = parse_session_description(*text);
  return description ? description->sdp : "";
}

class ChromiumPeerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without root or Chromium
    // reports a skip and not a failure.
    if (!network_ready()) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
    if (!base::find_executable("chromium")) GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(webrtc_io_executor());
    set_test_setup_environment();
  }
};

// GetParam(): whether the browser makes the offer.
TEST_P(ChromiumPeerTest, FramesEchoEachWayExtraChannelsAreRefusedAndFingerprintsAreChecked) {
  const bool browser_offers = GetParam();
  SignalServer server;
  ASSERT_TRUE(server.page_found());
  ASSERT_GT(server.port(), 0);
  // Declared before the browser and so destroyed after it: the folder is removed only once the
  // browser that writes to it has been stopped.
  test_support::TempDir profile;
  Browser browser(server.port(), browser_offers ? "offer" : "answer",
                  (profile.path() / "chromium").string());
  ASSERT_TRUE(browser.started());

  std::optional<WebRtcStream> stream;
  std::string browser_sdp;
  if (browser_offers) {
    auto offer = server.receive();
    ASSERT_TRUE(offer && offer->value("type", "") == "offer") << browser.log();
    browser_sdp = (*offer)["sdp"].get<std::string>();
    // The browser's bare SDP is wrapped into an endpoint, the form in which webrtc_setup_handoff
    // takes the other side's offer; with an empty string, as in the other branch, it makes the
    // offer itself.
    auto endpoint = build_webrtc_endpoint({SdpType::kOffer, browser_sdp}, false);
    ASSERT_TRUE(endpoint);
    auto answer = block_on(webrtc_setup_handoff(*endpoint, 18000, false));
    ASSERT_TRUE(answer) << answer.error().message();
    stream = *answer;
    server.send({{"type", "answer"}, {"sdp", description_sdp(*stream->local_endpoint)}});
  } else {
    auto offer = block_on(webrtc_setup_handoff("", 18000, false));
    ASSERT_TRUE(offer) << offer.error().message();
    stream = *offer;
    server.send({{"type", "offer"}, {"sdp", description_sdp(*stream->local_endpoint)}});
    auto answer = server.receive();
    ASSERT_TRUE(answer && answer->value("type", "") == "answer") << browser.log();
    browser_sdp = (*answer)["sdp"].get<std::string>();
    ASSERT_TRUE(block_on(stream->peer_connection->set_remote_answer(browser_sdp)));
  }
  auto stop = [&] { spawn_peer_close(stream->peer_connection); };

  // Our candidates to the page, the page's to our peer.
  std::thread ours([&, from = *stream] {
    for (;;) {
      auto text = block_on(next_local_candidate(from));
      if (!text || !*text) return;
      // The candidate text is parsed first so that it travels as a nested JSON object and not as a
      // string inside the message.
      server.send({{"type", "candidate"}, {"init", json::parse(**text)}});
    }
  });
  std::thread theirs([&] {
    // This thread may start only now that the main thread has taken the offer or answer from the
    // same queue; it drops any message that is not a candidate and would have swallowed it.
    while (auto message = server.receive(120s)) {
      if (message->value("type", "") != "candidate") continue;
      auto candidate = read_remote_candidate((*message)["init"].dump());
      if (!candidate || !*candidate || !(*candidate)->attribute) continue;
      (void)stream->peer_connection->add_remote_candidate(IceCandidate{
          (*candidate)->init.candidate, (*candidate)->init.sdp_mline_index.value_or(0)});
    }
  });
  // Runs on every way out of the test, also when an ASSERT returns early: destroying a std::thread
  // that is still joinable would terminate the process. It is declared after both threads, so it
  // is destroyed before them.
  struct Join {
    std::function<void()> end;
    ~Join() { end(); }
  } join{[&] {
    stop();
    // Wakes a receive() in the second thread, whose join could otherwise take up to its 120
    // seconds.
    server.close();
    ours.join();
    theirs.join();
  }};

  auto connected = block_on(wait_webrtc_connected(*stream, 60000));
  ASSERT_TRUE(connected) << connected.error().message() << "\n" << browser.log();
  // Our peer held the browser's certificate against its description before the channel opened.
  EXPECT_EQ(stream->peer_connection->certificate_check(), CertificateCheck::kMatched);
  set_webrtc_max_message_size(*stream, kMaxWebRtcMessage);
  // The browser's next message, or a time-out after a minute (the browser's log then says why).
  auto next_message = [&] {
    return block_on(runtime::timeout_future(60000, read_webrtc_message(*stream)));
  };

  // The sizes lie on both sides of the cut at 60,000 bytes; 1 << 20 bytes go out as 18 fragments,
  // the last with 28,576 bytes. Each echo is read before the next frame is sent, so it can only
  // belong to that frame.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{60'000},
                                 std::size_t{60'001}, std::size_t{1} << 20}) {
    const Bytes sent = pattern(size);
    ASSERT_TRUE(block_on(webrtc_send(*stream, sent))) << size;
    auto echoed = next_message();
    ASSERT_TRUE(echoed && *echoed)
        << size << " " << (echoed ? "" : echoed.error().message()) << "\n"
        << browser.log();
    EXPECT_TRUE(**echoed == sent) << size;
  }
  // From here the roles change: the page sends frames of its own and this side returns each one
  // until DONE arrives, which is not echoed.
  ASSERT_TRUE(block_on(webrtc_send(*stream, text_frame("GO"))));
  for (;;) {
    auto frame = next_message();
    ASSERT_TRUE(frame && *frame) << (frame ? "" : frame.error().message()) << "\n" << browser.log();
    if (**frame == text_frame("DONE")) break;
    ASSERT_TRUE(block_on(webrtc_send(*stream, **frame)));
  }

  EXPECT_TRUE(browser.wait_result("done")) << browser.log();
  // These are the page's verdicts on its own frames as we returned them. 300,000 bytes are exactly
  // five full fragments, so the last of them is both full and final.
  for (const char* size : {"1", "60000", "60001", "300000"})
    EXPECT_TRUE(browser.wait_result(std::string("echo ") + size + " ok", 5s)) << size;
  EXPECT_TRUE(browser.wait_result("closed extra")) << browser.log();
  EXPECT_TRUE(browser.wait_result("closed unordered")) << browser.log();
  // The browser held our certificate against our description; the certificate it used itself is
  // the one its description names, which our peer checked.
  EXPECT_TRUE(browser.wait_result("remote fingerprint matches", 5s)) << browser.log();
  auto browser_fingerprint = sdp_fingerprint(browser_sdp);
  ASSERT_TRUE(browser_fingerprint);
  EXPECT_NE(upper(*browser_fingerprint).find(browser.result_after("local fingerprint ")),
            std::string::npos);
  // Needed beside the search above: an empty string is found in any text, so a page that reported
  // no fingerprint would pass that check.
  EXPECT_FALSE(browser.result_after("local fingerprint ").empty());
  if (browser_offers) {
    // The key is compared with the fingerprint exactly as sdp_fingerprint returns it, without the
    // upper-casing used for the page's report.
    EXPECT_EQ(stream->session_key, *browser_fingerprint);
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, ChromiumPeerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BrowserOffers" : "WeOffer"; });

}  // namespace
}  // namespace vqz_common::webrtc
