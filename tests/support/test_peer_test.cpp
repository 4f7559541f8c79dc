// ctest-label: integration
#include "tests/support/test_peer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/server/peer_accept.h"

namespace test_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = ScriptStep::Kind;
using namespace std::chrono_literals;

TEST(TestPeerScriptTest, JsonAndTextFormsGiveTheSameSteps) {
  const auto json_script = parse_script(R"([
      {"send": {"test_delay": {"time": 7, "from_client": true}}},
      {"expect": "test_delay", "ms": 1500},
      {"expect": ""},
      {"send_raw": "hello"},
      {"send_raw_base64": "/wA="},
      {"receive": 300},
      {"wait": 20},
      {"close": true}])");
  const auto text_script = parse_script(
      "# a comment\n"
      "send {\"test_delay\": {\"time\": 7, \"from_client\": true}}\n"
      "expect test_delay 1500\r\n"
      "\n"
      "expect\n"
      "send_raw hello\n"
      "send_raw_base64 /wA=\n"
      "receive 300\n"
      "wait 20\n"
      "close\n");
  for (const auto* script : {&json_script, &text_script}) {
    ASSERT_TRUE(*script) << script->error().message();
    const Script& s = **script;
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(s[0].kind, Kind::kSend);
    EXPECT_EQ(s[0].message.test_delay().time, 7);
    EXPECT_TRUE(s[0].message.test_delay().from_client);
    EXPECT_EQ(s[1].kind, Kind::kExpect);
    EXPECT_EQ(s[1].variant, "test_delay");
    EXPECT_EQ(s[1].span, 1500ms);
    EXPECT_EQ(s[2].variant, "");
    EXPECT_EQ(s[2].span, 5000ms);
    EXPECT_EQ(s[3].bytes, (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(s[4].bytes, (std::vector<std::uint8_t>{0xff, 0x00}));
    EXPECT_EQ(s[5].kind, Kind::kReceive);
    EXPECT_EQ(s[5].span, 300ms);
    EXPECT_EQ(s[6].kind, Kind::kWait);
    EXPECT_EQ(s[7].kind, Kind::kClose);
  }
}

TEST(TestPeerScriptTest, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* script;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"send": {}})", "a script is a JSON array of steps"},
           {R"([{"jump": 1}])", "unknown step jump"},
           {R"([{"send": {"no_such": {}}}])", "send: no_such: no such field"},
           {R"([{"send": {"test_delay": {"time": "x"}}}])",
            "test_delay.time: an integer is needed"},
           {R"([{"send": {"test_delay": {"last_delay": -1}}}])", "out of range"},
           {R"([{"send": {"key_event": {"control_key": "NoKey"}}}])",
            "ControlKey has no value NoKey"},
           {R"([{"expect": "no_member"}])", "Message has no member no_member"},
           {R"([{"send_raw_base64": "***"}])", "not Base64"},
           {R"([{"receive": 1, "wait": 2}])", "one key"},
           {"send {broken\n", "line 1: send needs a JSON message"},
           {"wait\n", "line 1: wait"},
       }) {
    auto script = parse_script(c.script);
    ASSERT_FALSE(script) << c.script;
    EXPECT_NE(script.error().message().find(c.error), std::string::npos)
        << c.script << " -> " << script.error().message();
  }
}

TEST(TestPeerScriptTest, MessagesFromJsonReachNestedOneofEnumBytesAndLists) {
  auto login = message_from_json(R"({"login_request": {
      "username": "123456789", "my_id": "peer", "password": [0, 255, 7], "session_id": 18446744073709551615,
      "port_forward": {"host": "127.0.0.1", "port": 8080},
      "option": {"disable_audio": "Yes"}}})");
  ASSERT_TRUE(login) << login.error().message();
  ASSERT_TRUE(login->has_login_request());
  const auto& request = login->login_request();
  EXPECT_EQ(request.username, "123456789");
  EXPECT_EQ(request.password.span().size(), 3u);
  EXPECT_EQ(request.password.span()[1], 255);
  EXPECT_EQ(request.session_id, UINT64_MAX);
  ASSERT_TRUE(request.has_port_forward());
  EXPECT_EQ(request.port_forward().port, 8080);
  EXPECT_EQ(request.option->disable_audio, vqz::OptionMessage::BoolOption::Yes);
  EXPECT_EQ(variant_of(*login), "login_request");

  auto key = message_from_json(
      R"({"key_event": {"down": true, "control_key": "Alt", "modifiers": ["CapsLock", 2]}})");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->key_event().control_key(), vqz::ControlKey::Alt);
  ASSERT_EQ(key->key_event().modifiers.size(), 2u);
  EXPECT_EQ(key->key_event().modifiers[0], vqz::ControlKey::CapsLock);
  EXPECT_EQ(key->key_event().modifiers[1], vqz::ControlKey::Backspace);

  // An empty object still makes the member present.
  auto empty = message_from_json(R"({"misc": {}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_misc());
  EXPECT_EQ(variant_of(vqz::Message{}), "");
}

// A host on loopback: accepts one stream, runs the host's side of the key exchange with its own
// key pair, then echoes every frame (a message as it came, other bytes behind "echo:").
struct LoopbackHost {
  LoopbackHost() {
    identity.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    identity.secret_key.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(identity.public_key.data(), identity.secret_key.data());
    public_key_base64.resize(sodium_base64_encoded_len(32, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(public_key_base64.data(), public_key_base64.size(),
                      identity.public_key.data(), 32, sodium_base64_VARIANT_ORIGINAL);
    public_key_base64.pop_back();
    address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    handshake_result = asio::co_spawn(io, serve(), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~LoopbackHost() {
    asio::post(io, [this] { acceptor.close(); });
    thread.join();
  }

  asio::awaitable<base::Result<void>> serve() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    peer_address = socket.remote_endpoint().address().to_string();
    auto local = socket.local_endpoint();
    auto stream = vqz_common::transport::make_tcp_framed_stream(
        vqz_common::transport::AnyStream(std::move(socket)), local);
    auto shaken = co_await libquorvane::server::key_exchange_server(
        stream, identity, vqz_common::transport::test_stream_threads(), 3000);
    if (!shaken) co_return shaken;
    for (;;) {
      auto frame = co_await stream.next();
      if (!frame || !*frame) co_return base::Result<void>();
      std::vector<std::uint8_t> bytes((*frame)->data(), (*frame)->data() + (*frame)->size());
      if (!base::proto::parse_message_from_bytes(**frame)) {
        const std::string prefix = "echo:";
        bytes.insert(bytes.begin(), prefix.begin(), prefix.end());
      }
      if (!co_await stream.send_bytes(bytes)) co_return base::Result<void>();
    }
  }

  libquorvane::server::HandshakeIdentity identity{"host7", {}, {}};
  std::string public_key_base64;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string address;
  std::string peer_address;
  std::future<base::Result<void>> handshake_result;
  std::thread thread;
};

TEST(TestPeerTest, DirectPeerFromAChosenSourceRunsTheKeyExchangeAndPlaysItsScript) {
  LoopbackHost host;
  TestPeerOptions options;
  options.id = "host7";
  options.direct = host.address;
  options.host_key = host.public_key_base64;
  options.local_address = "127.0.0.3";
  auto script = parse_script(R"([
      {"send": {"test_delay": {"time": 77}}},
      {"expect": "test_delay", "ms": 5000},
      {"send_raw_base64": "gP/+"},
      {"receive": 300},
      {"close": true}])");
  ASSERT_TRUE(script) << script.error().message();
  const PeerReport report = run_test_peer(options, *script);
  EXPECT_TRUE(report.connected);
  EXPECT_EQ(report.ending, "");
  EXPECT_TRUE(report.handshake.encrypted);
  EXPECT_EQ(report.handshake.kx_version, 1u);
  ASSERT_TRUE(host.handshake_result.get());
  EXPECT_EQ(host.peer_address, "127.0.0.3");

  const Arrival* delay = report.first("test_delay");
  ASSERT_NE(delay, nullptr);
  EXPECT_EQ(delay->message->test_delay().time, 77);
  ASSERT_EQ(report.arrivals.size(), 2u);
  const auto& raw = report.arrivals[1].bytes;
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 5), "echo:");
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 5, raw.end()),
            (std::vector<std::uint8_t>{0x80, 0xff, 0xfe}));

  // The JSON lines: handshake, one line per frame (the raw one in Base64), the ending.
  const std::string lines = report_json_lines(report);
  std::vector<nlohmann::json> parsed;
  for (std::size_t start = 0; start < lines.size();) {
    const auto end = lines.find('\n', start);
    parsed.push_back(nlohmann::json::parse(lines.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[0]["handshake"]["encrypted"], true);
  EXPECT_EQ(parsed[1]["variant"], "test_delay");
  EXPECT_FALSE(parsed[1].contains("raw_base64"));
  EXPECT_EQ(parsed[2]["size"], 8);
  EXPECT_TRUE(parsed[2].contains("raw_base64"));
  EXPECT_EQ(parsed[3]["ending"], "");
}

TEST(TestPeerTest, EndingsOfAScript) {
  {
    // A host key that is not the host's: the host's identity does not verify, no key is agreed
    // and the host refuses the session.
    LoopbackHost host;
    LoopbackHost other;
    TestPeerOptions options;
    options.id = "host7";
    options.direct = host.address;
    options.host_key = other.public_key_base64;
    auto script = parse_script(R"([{"expect": "", "ms": 3000}])");
    const PeerReport report = run_test_peer(options, *script);
    EXPECT_TRUE(report.connected);
    EXPECT_FALSE(report.handshake.encrypted);
    EXPECT_EQ(report.handshake.fallback, "pk mismatch");
    EXPECT_FALSE(host.handshake_result.get());
    EXPECT_EQ(report.ending, "expected : Reset by the peer");
    // The other host never got a stream; its destructor ends its wait.
  }
  {
    // Nothing of the awaited kind comes in time.
    LoopbackHost host;
    TestPeerOptions options;
    options.id = "host7";
    options.direct = host.address;
    options.host_key = host.public_key_base64;
    auto script = parse_script("send {\"test_delay\": {\"time\": 1}}\nexpect login_response 300\n");
    const PeerReport report = run_test_peer(options, *script);
    EXPECT_EQ(report.ending, "expected login_response: deadline has elapsed");
    EXPECT_NE(report.first("test_delay"), nullptr);
  }
  {
    TestPeerOptions options;
    options.id = "host7";
    options.direct = "127.0.0.1:1";
    const PeerReport report = run_test_peer(options, {});
    EXPECT_FALSE(report.connected);
    EXPECT_NE(report.ending, "");
  }
}

}  // namespace
}  // namespace test_support
