// ctest-label: integration
// The test ID server's broker and relay, driven over loopback: registration answers, punch-hole
// and relay requests forwarded to a registered host and answered back, the relay's pairing,
// and the controlling test peer reaching a host through all of it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/base/random_bytes_test_support.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/sdp.h"
#include "src/common/key_exchange.h"
#include "src/common/rendezvous_link.h"
#include "src/server/peer_accept.h"
#include "tests/support/rendezvous_frames.h"
#include "tools/test-rendezvous/identity_record.h"
#include "tools/test-rendezvous/test_peer.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;
namespace transport = vqz_common::transport;
using asio::ip::tcp;
using transport::FramedStream;
using Result = vqz::RegisterPkResponse_Result;

// The loop of one test: it outlives every socket the test makes, and what a step spawned (a host
// waiting for requests) goes on in the next step.
asio::io_context& loop() {
  // Built on the first call and kept until the process exits. It is driven from the test's own
  // thread, by run and drain, so coroutines spawned on it take turns rather than overlap; that is
  // why the counters and the FakeHost fields they change need no lock.
  static asio::io_context io;
  return io;
}

// Runs `task` to its end on this thread, together with whatever else is pending on the loop.
template <class T>
T run(asio::awaitable<T> task) {
  auto& io = loop();
  // An io_context that has run out of work stays stopped, and a stopped one returns from its run
  // functions at once without handling anything. An earlier step may have left it so, hence the
  // restart before new work is spawned.
  io.restart();
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // The future is polled with a zero wait because blocking on it would stop the one thread that
  // has to carry the task forward. Each turn runs at most one handler and then looks again, so the
  // loop ends soon after the task does, even with other coroutines still pending.
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Zero comes back either when no work is left or when no handler became ready within 30
    // seconds. In both cases the future can't be completed from here, so the process aborts rather
    // than spin for ever.
    if (io.run_one_for(std::chrono::seconds(30)) == 0) {
      ADD_FAILURE() << "the loop ran dry before the task ended";
      std::abort();
    }
  }
  // An exception that escaped the task is rethrown here, in the body of the test, so a failed
  // connect or write shows up as a test failure.
  return future.get();
}

// Lets what is still pending on the loop see its sockets close and end.
void drain() {
  // Needed after a task has ended with the loop out of work; without it run_for would return at
  // once and closed sockets would go unnoticed. The three seconds are an upper bound, since
  // run_for returns as soon as nothing is pending.
  loop().restart();
  loop().run_for(std::chrono::seconds(3));
}

// A start that fails records a test failure with its message but doesn't end the test: the caller
// gets a default-constructed process, and later expectations run against that.
TestRendezvousProcess start_server(std::vector<std::string> args) {
  auto server = TestRendezvousProcess::start(std::move(args));
  EXPECT_TRUE(server) << (server ? "" : server.error().message());
  return server ? std::move(*server) : TestRendezvousProcess();
}

using test_support::next_rendezvous;
using test_support::send_rendezvous;

// A controlled side as far as these tests need one: a long-term key, a secured link to the ID
// server that registers its ID, answers to punch-hole and relay requests on fresh links, and the
// host half of the signed key exchange on the relayed stream.
struct FakeHost {
  // The ID this host registers under. It also goes into the signed identity record and into the
  // punch-hole answers, so the peer must have asked for the same string.
  std::string id;
  std::vector<std::uint8_t> pk = std::vector<std::uint8_t>(crypto_sign_PUBLICKEYBYTES);
  // Long-term secret key that signs the host's identity in handshake. Its public half goes to the
  // server in register_id, and the tests compare that half with the key the server vouches for.
  std::vector<std::uint8_t> sk = std::vector<std::uint8_t>(crypto_sign_SECRETKEYBYTES);
  std::string server;
  std::string server_key;
  // The key-exchange version offered in the host's signed identity.
  std::uint32_t offered = 1;
  // The registered link, set by register_id and then read by serve, so registration has to come
  // first. Some tests read it directly instead of starting serve; two readers at once would take
  // each other's messages.
  FramedStream link;
  // What the host saw of the session, for the test to check.
  std::optional<vqz::PunchHole> punch;
  // Holds the latest relay request. A second request overwrites it, which is why relayed works on
  // a copy of its own.
  std::optional<vqz::RequestRelay> relay;
  // The first thing the peer sent in place of a sealed key, or else the first message that reached
  // the echo loop. Once set it stays, so an empty message that declined the exchange is not
  // replaced by the ping that follows it.
  std::optional<vqz::Message> first_message;
  // Stays false unless the peer's key opened, its version was within the offer and the version
  // check succeeded; any other path through handshake leaves the session counted as unencrypted.
  bool encrypted = false;

  FakeHost(std::string host_id, const TestRendezvousProcess& process)
      : id(std::move(host_id)), server(process.address("rendezvous")), server_key(process.key()) {
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // Its coroutines still wait on the loop: they end before the host does.
  ~FakeHost() {
    // Closing the link wakes the pending read in serve with a failure, which ends that coroutine.
    // The drain then has to happen in the destructor body, while the members still exist, because
    // serve and relayed reach them through this.
    if (link) link.close();
    drain();
  }

  // Connects to the ID server and runs the client side of its key exchange before handing the
  // stream out, so callers can send rendezvous messages straight away. A failure in either step
  // comes back as that step's error. Relay connections don't go through here; relayed makes them
  // with a plain connect.
  asio::awaitable<base::Result<FramedStream>> open_link() {
    auto stream = co_await transport::connect_tcp(server, 20000);
    if (!stream) co_return std::unexpected(stream.error());
    auto secured = co_await libquorvane::common::rendezvous_key_exchange_client(
        *stream, server_key, false, vqz_common::transport::test_stream_threads(), 20000);
    if (!secured) co_return std::unexpected(secured.error());
    co_return std::move(*stream);
  }

  // RegisterPeer, and RegisterPk when the server asks for the key. The RegisterPk result, or
  // nothing when the server stayed silent.
  asio::awaitable<std::optional<Result>> register_id() {
    auto stream = co_await open_link();
    if (!stream) co_return std::nullopt;
    // The stream is stored in the member before anything is sent on it, since the server's later
    // punch-hole and relay requests arrive on this same link, after this coroutine has returned.
    link = std::move(*stream);
    vqz::RendezvousMessage peer;
    peer.mut_register_peer().id = id;
    co_await send_rendezvous(link, peer);
    auto answer = co_await next_rendezvous(link, 1000);
    if (!answer || !answer->has_register_peer_response()) co_return std::nullopt;
    // No request for the key means the server already has one for this ID, so the registration
    // counts as done without a RegisterPk message.
    if (!answer->register_peer_response().request_pk) co_return Result::OK;
    vqz::RendezvousMessage key;
    auto& register_pk = key.mut_register_pk();
    register_pk.id = id;
    register_pk.uuid = base::proto::Bytes(std::string_view("host-uuid"));
    register_pk.pk = base::proto::Bytes(std::span<const std::uint8_t>(pk));
    co_await send_rendezvous(link, key);
    auto result = co_await next_rendezvous(link, 1000);
    if (!result || !result->has_register_pk_response()) co_return std::nullopt;
    co_return result->register_pk_response().result;
  }

  // Answers requests on the registered link until it closes.
  asio::awaitable<void> serve() {
    for (;;) {
      auto msg = co_await next_rendezvous(link, 30000);
      if (!msg) co_return;
      // A punch-hole request is answered within the loop, so the next message is read after the
      // answer has gone out. With forty requests waiting, they are therefore answered one after
      // another in the order they came.
      if (msg->has_punch_hole()) {
        punch = msg->punch_hole();
        vqz::RendezvousMessage sent;
        // The requester's address goes back exactly as it was received. The host doesn't interpret
        // it; it is what the answer carries to say which waiting requester it belongs to, next to
        // the host's own ID.
        sent.mut_punch_hole_sent().socket_addr = punch->socket_addr;
        sent.mut_punch_hole_sent().id = id;
        sent.mut_punch_hole_sent().relay_server = punch->relay_server;
        auto fresh = co_await open_link();
        if (fresh) co_await send_rendezvous(*fresh, sent);
      } else if (msg->has_request_relay()) {
        relay = msg->request_relay();
        // Spawned rather than awaited, because a relayed session lasts until the peer leaves and
        // the registered link would go unread all that time. The request is passed by value, so
        // the coroutine's frame owns its copy.
        asio::co_spawn(co_await asio::this_coro::executor, relayed(*relay), asio::detached);
      }
    }
  }

  // The host's side of one relayed session. It first tells the ID server, on a fresh link, that it
  // accepts the request, then joins the relay with the request's uuid, runs the key exchange and
  // echoes messages. Failing to connect to either one ends the session quietly, and the test sees
  // it as a missing answer.
  asio::awaitable<void> relayed(vqz::RequestRelay request) {
    auto fresh = co_await open_link();
    if (!fresh) co_return;
    vqz::RendezvousMessage response;
    response.mut_relay_response().socket_addr = request.socket_addr;
    response.mut_relay_response().version = "1.5.1";
    co_await send_rendezvous(*fresh, response);
    // This connection has no key exchange with the relay. The first frame names the uuid to be
    // paired on, and what follows passes between host and peer, so the exchange in handshake is
    // end to end.
    auto stream = co_await transport::connect_tcp(request.relay_server, 3000);
    if (!stream) co_return;
    vqz::RendezvousMessage join;
    join.mut_request_relay().uuid = request.uuid;
    co_await send_rendezvous(*stream, join);
    co_await handshake(*stream);
    // Echo session messages until the peer leaves.
    for (;;) {
      auto msg = co_await receive_message(*stream, 30000);
      if (!msg) co_return;
      if (!first_message) first_message = *msg;
      if (!co_await send_message(*stream, *msg)) co_return;
    }
  }

  // The host half: own identity signed with the long-term key, then the peer's sealed key.
  asio::awaitable<void> handshake(FramedStream& stream) {
    std::uint8_t box_pk[crypto_box_PUBLICKEYBYTES];
    std::uint8_t box_sk[crypto_box_SECRETKEYBYTES];
    // A new box key pair for each session, separate from the long-term signing key. The signature
    // over its public half is what ties the session to the host's identity.
    crypto_box_keypair(box_pk, box_sk);
    IdentityRecord record{id, std::vector<std::uint8_t>(box_pk, box_pk + 32), "", offered};
    vqz::Message signed_id;
    auto signed_bytes = sign_combined(encode_identity_record(record), sk);
    signed_id.mut_signed_id().id = base::proto::Bytes(std::span<const std::uint8_t>(signed_bytes));
    co_await send_message(stream, signed_id);
    auto answer = co_await receive_message(stream, 5000);
    // The length is checked before the pointer is wrapped in a span of fixed size 32; a shorter
    // value would make that span read past the end of the message.
    if (answer && answer->has_public_key() && answer->public_key().asymmetric_value.size() == 32) {
      const auto& key = answer->public_key();
      auto opened = transport::open_key_box(
          std::span<const std::uint8_t>(key.symmetric_value.data(), key.symmetric_value.size()),
          std::span<const std::uint8_t, 32>(key.asymmetric_value.data(), 32),
          std::span<const std::uint8_t, 32>(box_sk, 32));
      // The peer may choose a version up to the one offered: with an offer of 1 both 0 and 1 pass,
      // with an offer of 0 a choice of 1 is turned down and encrypted stays false.
      if (opened && key.kx_version <= offered) {
        // The transcript lists the peer's public key, the host's, the version offered and the
        // version chosen. These are the values as this side saw them, taken from the received
        // message and from the record it signed.
        libquorvane::common::KeyExchangeTranscript transcript{
            std::vector<std::uint8_t>(key.asymmetric_value.data(),
                                      key.asymmetric_value.data() + 32),
            std::vector<std::uint8_t>(box_pk, box_pk + 32), offered, key.kx_version};
        encrypted =
            libquorvane::common::check_key_exchange_version(
                stream, *opened, false, transcript, vqz_common::transport::test_stream_threads())
                .has_value();
      }
    } else if (answer) {
      // A reply that is no usable public key is kept for the test to look at. This is how a peer
      // without a vouched key is recognised: it sends an empty message here and the session goes
      // on unencrypted.
      first_message = *answer;
    }
    // The secret half is of no use once the peer's key has been opened or declined, so it is
    // wiped. sodium_memzero is used because a plain memset before the end of the scope may be
    // optimised away.
    sodium_memzero(box_sk, sizeof box_sk);
  }
};

PeerSettings peer_settings(const TestRendezvousProcess& server) {
  PeerSettings settings;
  settings.rendezvous = server.address("rendezvous");
  settings.server_key = server.key();
  // A failure bound only: forty requests at once on a loaded machine under the sanitizers take
  // seconds.
  settings.timeout_ms = 20000;
  return settings;
}

TEST(TestRendezvousBroker, RegistrationAnswersByTheRulePerId) {
  // The option names a rule for three IDs; "okay" is not among them and shows the default. For
  // "quiet" the server gives no reply to RegisterPeer, so register_id gives up waiting and returns
  // nothing, which the table expects as nullopt.
  auto server = start_server(
      {"--register=dep:not-deployed,mis:uuid-mismatch,quiet:silent", "--keep-alive=30"});
  struct Case {
    const char* id;
    std::optional<Result> result;
    const char* event;
  };
  for (const Case& c : {Case{"okay", Result::OK, "register-pk okay result=OK pk=32"},
                        Case{"dep", Result::NOT_DEPLOYED, "register-pk dep result=NOT_DEPLOYED"},
                        Case{"mis", Result::UUID_MISMATCH, "register-pk mis result=UUID_MISMATCH"},
                        Case{"quiet", std::nullopt, "register-peer quiet silent"}}) {
    SCOPED_TRACE(c.id);
    FakeHost host(c.id, server);
    EXPECT_EQ(run(host.register_id()), c.result);
    EXPECT_TRUE(server.wait_event(c.event));
  }

  // Once the key is known the server stops asking for it; a refused key was never kept.
  const auto ask_again = [&](const char* id) {
    // The values come in as parameters because a coroutine's frame keeps copies of its parameters
    // but not of what a lambda captured. This helper opens a link of its own, so its answer
    // depends on what the server kept for the ID, not on the link that registered it.
    return run([](std::string id, std::string address,
                  std::string key) -> asio::awaitable<std::optional<bool>> {
      auto stream = co_await transport::connect_tcp(address, 3000);
      if (!stream) co_return std::nullopt;
      co_await libquorvane::common::rendezvous_key_exchange_client(
          *stream, key, false, vqz_common::transport::test_stream_threads(), 3000);
      vqz::RendezvousMessage peer;
      peer.mut_register_peer().id = id;
      co_await send_rendezvous(*stream, peer);
      auto answer = co_await next_rendezvous(*stream);
      if (!answer || !answer->has_register_peer_response()) co_return std::nullopt;
      co_return answer->register_peer_response().request_pk;
    }(id, server.address("rendezvous"), server.key()));
  };
  // The optional is compared with a plain bool, and an empty one equals neither true nor false. A
  // lost connection or a missing answer therefore fails both checks instead of passing as "not
  // asked".
  EXPECT_EQ(ask_again("okay"), false);
  EXPECT_EQ(ask_again("dep"), true);
}

TEST(TestRendezvousBroker, RegistrationRefusesAKeyOfTheWrongLength) {
  auto server = start_server({});
  // Gives -1 when the link can't be made or no RegisterPk answer arrives, so that neither can be
  // mistaken for a result code the server sent. The message is sent without a RegisterPeer before
  // it.
  auto result = run([](std::string address, std::string key) -> asio::awaitable<int> {
    auto stream = co_await transport::connect_tcp(address, 3000);
    if (!stream) co_return -1;
    co_await libquorvane::common::rendezvous_key_exchange_client(
        *stream, key, false, vqz_common::transport::test_stream_threads(), 3000);
    vqz::RendezvousMessage msg;
    msg.mut_register_pk().id = "short";
    msg.mut_register_pk().pk =
        base::proto::Bytes(std::string_view("31 bytes, one short of a key!!"));
    co_await send_rendezvous(*stream, msg);
    auto answer = co_await next_rendezvous(*stream);
    co_return answer && answer->has_register_pk_response()
        ? static_cast<int>(answer->register_pk_response().result)
        : -1;
  }(server.address("rendezvous"), server.key()));
  EXPECT_EQ(result, static_cast<int>(Result::SERVER_ERROR));
}

TEST(TestRendezvousBroker, PunchHoleFailsForUnknownAndOfflineIds) {
  auto server = start_server({});
  {
    FakeHost host("gone", server);
    ASSERT_EQ(run(host.register_id()), Result::OK);
    host.link.close();
    // The server learns of the closed link at its own pace. Asking before it has seen the close
    // could still find the host online, so the test waits for the event first; the ID stays known,
    // which is what sets "gone" apart from "nobody".
    ASSERT_TRUE(server.wait_event("closed main"));
  }
  TestPeer peer(peer_settings(server));
  for (auto [id, error] :
       {std::pair{"nobody", "ID does not exist"}, std::pair{"gone", "Remote desktop is offline"}}) {
    SCOPED_TRACE(id);
    auto answer = run(peer.punch_hole(id));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), error);
    // The relay request takes a different path through the peer than the punch, and must be
    // refused with the same reason. The address is left empty because the server is expected to
    // refuse on the ID alone.
    auto refused = run(peer.request_relay(id, "", false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), error);
  }
}

// "--timeout-ms" takes any unsigned 64-bit number: one beyond the clock's range waits for the
// answer like a long time-out, instead of giving up before it arrives.
TEST(TestRendezvousBroker, TimeOutsBeyondTheClocksRangeStillWaitForTheAnswer) {
  auto server = start_server({});
  // The first value is the largest signed 64-bit number, which overflows once milliseconds are
  // scaled to a finer unit; the second doesn't fit a signed count at all and would turn into -1, a
  // deadline already past.
  for (std::uint64_t timeout_ms :
       {std::uint64_t{9'223'372'036'854'775'807u}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(timeout_ms);
    PeerSettings settings = peer_settings(server);
    settings.timeout_ms = timeout_ms;
    TestPeer peer(settings);
    auto answer = run(peer.punch_hole("nobody"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "ID does not exist");
    auto refused = run(peer.request_relay("nobody", "", false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "ID does not exist");
  }
}

TEST(TestRendezvousBroker, PunchHoleReachesTheHostAndAnswersWithTheSignedIdentity) {
  struct Case {
    const char* identity;
    const char* verify_error;  // "" when the identity verifies as the host's
  };
  // The identity mode is a start option of the server, so each case runs a server, a host and a
  // peer of its own. The host behaves the same in all four; what differs is the identity the
  // server puts into the answer.
  for (const Case& c : {Case{"signed", ""}, Case{"wrong-key", "Signature mismatch"},
                        Case{"other-id", "other id"}, Case{"none", "empty"}}) {
    SCOPED_TRACE(c.identity);
    auto server = start_server({std::string("--identity=") + c.identity});
    FakeHost host("host1", server);
    TestPeer peer(peer_settings(server));
    auto answer =
        run([](FakeHost& host, TestPeer& peer) -> asio::awaitable<base::Result<PunchAnswer>> {
          if (co_await host.register_id() != Result::OK)
            co_return base::make_error("not registered");
          // The host must be serving before the peer asks, and on the same loop: punch_hole
          // completes once the host has answered, so awaiting serve here instead would never reach
          // the request.
          asio::co_spawn(co_await asio::this_coro::executor, host.serve(), asio::detached);
          co_return co_await peer.punch_hole("host1");
        }(host, peer));
    ASSERT_TRUE(answer) << answer.error().message();
    // The host stored the request before it sent its answer, so with an answer in hand this field
    // must be set. It is checked before the dereferences below.
    ASSERT_TRUE(host.punch);
    EXPECT_TRUE(host.punch->force_relay);
    EXPECT_EQ(host.punch->relay_server, server.address("relay"));
    // The forwarded address is the requester's: loopback, a port of its own.
    auto requester = transport::unmangle_socket_addr(std::span<const std::uint8_t>(
        host.punch->socket_addr.data(), host.punch->socket_addr.size()));
    EXPECT_EQ(requester.address().to_string(), "127.0.0.1");
    EXPECT_NE(requester.port(), 0);
    EXPECT_EQ(answer->peer.address().to_string(), "127.0.0.1");
    EXPECT_EQ(answer->relay_server, server.address("relay"));
    EXPECT_TRUE(server.wait_event("punch-sent host1 matched"));

    std::vector<std::uint8_t> server_pk(32);
    std::size_t length = 0;
    // Decoding fails if the text holds more than 32 bytes or anything after the encoded key, as no
    // end pointer is passed to take the rest.
    ASSERT_EQ(sodium_base642bin(server_pk.data(), 32, server.key().data(), server.key().size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    auto identity = verify_signed_identity(answer->signed_identity,
                                           std::span<const std::uint8_t, 32>(server_pk.data(), 32));
    // The order matters. An empty identity is named first, as verifying it would give just another
    // error; then a bad signature; and the ID and key are compared once the signature holds. In
    // the "other-id" case the signature is good and the ID gives it away.
    const std::string verdict = answer->signed_identity.empty() ? "empty"
                                : !identity                     ? identity.error().message()
                                : identity->id != "host1"       ? "other id"
                                : identity->pk != host.pk       ? "other key"
                                                                : "";
    EXPECT_EQ(verdict, c.verify_error);
  }
}

// The fingerprint an endpoint string's description carries; "" when it has none.
std::string endpoint_fingerprint(const std::string& endpoint) {
  namespace wr = vqz_common::webrtc;
  // Undoes what endpoint_of builds, layer by layer: the endpoint string to its JSON, the JSON to a
  // session description, and the description's SDP to its fingerprint line. The result keeps the
  // algorithm name, as in "sha-256 AA:BB:CC", so expected values need that prefix too.
  auto json = wr::parse_webrtc_endpoint(endpoint);
  if (!json) return "";
  auto description = wr::parse_session_description(*json);
  if (!description) return "";
  auto fingerprint = wr::sdp_fingerprint(description->sdp);
  return fingerprint ? *fingerprint : "";
}

// Wraps a minimal SDP with the given fingerprint into an endpoint string. If building fails the
// result is empty, and endpoint_fingerprint then returns "", so the failure surfaces in the
// comparison of fingerprints.
std::string endpoint_of(vqz_common::webrtc::SdpType type, const std::string& fingerprint) {
  auto endpoint = vqz_common::webrtc::build_webrtc_endpoint(
      {type, "v=0\r\ns=-\r\na=fingerprint:sha-256 " + fingerprint +
                 "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
      true);
  return endpoint ? *endpoint : "";
}

// A WebRTC offer's answer and the candidates of both sides cross the broker: the host's
// candidates (naming the punch's requester) to the requester, the requester's (naming the host)
// to the host's link. Withheld, none crosses; flip-fingerprint changes one digit of the
// answer's fingerprint and nothing else.
TEST(TestRendezvousBroker, WebRtcAnswerAndCandidatesCrossToTheOtherSide) {
  const std::string offer_fp = "AA:BB:CC";
  const std::string answer_fp = "12:34:56";
  for (std::string mode : {"forward", "withhold", "flip-fingerprint"}) {
    SCOPED_TRACE(mode);
    const bool withheld = mode == "withhold";
    auto server = start_server({"--webrtc=" + mode});
    FakeHost host("host1", server);
    // It never registers an ID: the test uses it for its open_link, as the side that sends the
    // offer.
    FakeHost requester("requester", server);
    // Capturing by reference works here because the lambda is a temporary that lives until run has
    // returned, and the coroutine ends before that. Failed checks leave with co_return after an
    // EXPECT, since the ASSERT macros use a plain return, which a coroutine doesn't allow.
    run([&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await host.register_id(), Result::OK);
      auto link = co_await requester.open_link();
      EXPECT_TRUE(link);
      if (!link) co_return;
      vqz::RendezvousMessage request;
      request.mut_punch_hole_request().id = "host1";
      request.mut_punch_hole_request().webrtc_sdp_offer =
          endpoint_of(vqz_common::webrtc::SdpType::kOffer, offer_fp);
      co_await send_rendezvous(*link, request);
      // The test plays the host by hand and reads its link directly. serve is not started, as it
      // would take this message and answer without a WebRTC description.
      auto punch = co_await next_rendezvous(host.link);
      EXPECT_TRUE(punch && punch->has_punch_hole());
      if (!punch || !punch->has_punch_hole()) co_return;
      EXPECT_EQ(endpoint_fingerprint(punch->punch_hole().webrtc_sdp_offer), "sha-256 " + offer_fp);

      // This link stays open after the answer, because the host's candidate is sent on it further
      // down.
      auto fresh = co_await host.open_link();
      EXPECT_TRUE(fresh);
      if (!fresh) co_return;
      vqz::RendezvousMessage sent;
      sent.mut_punch_hole_sent().socket_addr = punch->punch_hole().socket_addr;
      sent.mut_punch_hole_sent().id = "host1";
      sent.mut_punch_hole_sent().webrtc_sdp_answer =
          endpoint_of(vqz_common::webrtc::SdpType::kAnswer, answer_fp);
      co_await send_rendezvous(*fresh, sent);
      auto response = co_await next_rendezvous(*link);
      EXPECT_TRUE(response && response->has_punch_hole_response());
      if (!response || !response->has_punch_hole_response()) co_return;
      // Checked in all three modes, so withholding candidates must not hold back the answer. With
      // flip-fingerprint the first digit changes, from 12:34:56 to 02:34:56, while the offer
      // checked above has to arrive unaltered.
      EXPECT_EQ(endpoint_fingerprint(response->punch_hole_response().webrtc_sdp_answer),
                mode == "flip-fingerprint" ? "sha-256 02:34:56" : "sha-256 " + answer_fp);

      vqz::RendezvousMessage from_host;
      from_host.mut_ice_candidate().socket_addr = punch->punch_hole().socket_addr;
      from_host.mut_ice_candidate().session_key = offer_fp;
      from_host.mut_ice_candidate().candidate = "host-candidate";
      co_await send_rendezvous(*fresh, from_host);
      // When nothing is meant to arrive the full wait is spent, so it is kept to 300 ms; when a
      // candidate is due the longer limit is a failure bound and normally isn't reached.
      auto at_requester = co_await next_rendezvous(*link, withheld ? 300 : 3000);
      EXPECT_EQ(at_requester.has_value(), !withheld);
      if (at_requester) {
        EXPECT_EQ(at_requester->ice_candidate().candidate, "host-candidate");
        EXPECT_EQ(at_requester->ice_candidate().session_key, offer_fp);
      }

      vqz::RendezvousMessage from_requester;
      // This direction is addressed by the host's ID, whereas the host's candidate above carried
      // the requester's address. Both carry the same session key, the offer's fingerprint, which
      // is also what the server's event is matched on below.
      from_requester.mut_ice_candidate().id = "host1";
      from_requester.mut_ice_candidate().session_key = offer_fp;
      from_requester.mut_ice_candidate().candidate = "requester-candidate";
      co_await send_rendezvous(*link, from_requester);
      auto at_host = co_await next_rendezvous(host.link, withheld ? 300 : 3000);
      EXPECT_EQ(at_host.has_value(), !withheld);
      if (at_host) {
        EXPECT_EQ(at_host->ice_candidate().candidate, "requester-candidate");
      }
      fresh->close();
      link->close();
    }());
    EXPECT_TRUE(server.wait_event(std::string("ice-forward ") + offer_fp +
                                  (withheld ? " withheld" : " to-host")));
  }
}

// One requester of many; counts the answers that carried the host's identity.
asio::awaitable<void> punch_one(TestPeer* peer, std::shared_ptr<int> answered,
                                std::shared_ptr<int> left, asio::steady_timer* all_done) {
  // A failed or empty answer isn't counted, but the countdown still happens. Without that one
  // failure would leave the waiting coroutine asleep instead of giving a count below forty.
  auto answer = co_await peer->punch_hole("busy");
  if (answer && !answer->signed_identity.empty()) ++*answered;
  if (--*left == 0) all_done->cancel();
}

// Requests that reach one host at once are forwarded on its one link in turn, and every
// requester gets the answer meant for it.
TEST(TestRendezvousBroker, ManyRequestersAtOnceEachGetTheirAnswer) {
  static constexpr int kPeers = 40;
  auto server = start_server({});
  FakeHost host("busy", server);
  TestPeer peer(peer_settings(server));
  auto answered = run([](FakeHost& host, TestPeer& peer) -> asio::awaitable<int> {
    if (co_await host.register_id() != Result::OK) co_return -1;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, host.serve(), asio::detached);
    auto count = std::make_shared<int>(0);
    auto left = std::make_shared<int>(kPeers);
    // A timer that doesn't expire serves as a signal: it is waited on, and the last requester
    // cancels it. It lives in this coroutine's frame, which outlasts the requesters' use of it
    // because the frame resumes after that cancel.
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < kPeers; ++i) {
      asio::co_spawn(ex, punch_one(&peer, count, left, &all_done), asio::detached);
    }
    boost::system::error_code ec;
    // Cancelling ends just those waits that have begun. The requesters' answers arrive through the
    // loop, on this same thread, so they are handled after this coroutine has suspended here. The
    // cancel arrives as an error code, and redirect_error keeps it from being thrown.
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return *count;
  }(host, peer));
  EXPECT_EQ(answered, kPeers);
  EXPECT_EQ(server.count_events("punch-sent busy matched", std::chrono::milliseconds(200)),
            static_cast<std::size_t>(kPeers));
}

TEST(TestRendezvousBroker, AnswersNobodyAskedForAreDropped) {
  auto server = start_server({});
  run([](std::string address, std::string key) -> asio::awaitable<void> {
    auto stream = co_await transport::connect_tcp(address, 3000);
    if (!stream) co_return;
    co_await libquorvane::common::rendezvous_key_exchange_client(
        *stream, key, false, vqz_common::transport::test_stream_threads(), 3000);
    vqz::RendezvousMessage sent;
    sent.mut_punch_hole_sent().id = "stray";
    sent.mut_punch_hole_sent().socket_addr = base::proto::Bytes(std::string_view("\x01\x02\x03"));
    co_await send_rendezvous(*stream, sent);
    vqz::RendezvousMessage relay;
    relay.mut_relay_response().uuid = "no-such-uuid";
    co_await send_rendezvous(*stream, relay);
    // The link still serves.
    vqz::RendezvousMessage probe;
    probe.mut_register_peer().id = "after";
    co_await send_rendezvous(*stream, probe);
    // Waiting for the probe's answer keeps the link open until the server has read past the two
    // stray messages sent ahead of it. It also shows that neither of them made the server drop the
    // link.
    co_await next_rendezvous(*stream);
  }(server.address("rendezvous"), server.key()));
  EXPECT_TRUE(server.wait_event("punch-sent stray unmatched"));
  EXPECT_TRUE(server.wait_event("relay-response - uuid=- unmatched"));
  EXPECT_TRUE(server.wait_event("register-peer after"));
}

// Raw relay links: a RequestRelay frame, then bytes of the test's choosing.
std::vector<std::uint8_t> request_relay_frame(const std::string& uuid) {
  vqz::RendezvousMessage msg;
  msg.mut_request_relay().uuid = uuid;
  // The bytes are what a framed stream would send: the serialised message with the codec's length
  // header in front. Having them as a plain vector lets a test append payload or a second frame
  // and send it all in one write.
  auto payload = base::proto::rendezvous_message_write_to_bytes(msg);
  transport::FrameBuffer out;
  (void)transport::BytesCodec().encode_frame(*payload, out);
  return {out.data(), out.data() + out.size()};
}

// Uses a bare socket, not a framed stream, so a test sees precisely the bytes the relay passes on.
// Errors in connecting or writing are thrown and come out of run.
asio::awaitable<tcp::socket> relay_link(std::uint16_t port, std::vector<std::uint8_t> first) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(first), asio::use_awaitable);
  co_return socket;
}

// Everything until the peer closes (or `limit` bytes), and whether the end was an orderly close.
asio::awaitable<std::vector<std::uint8_t>> read_all(tcp::socket& socket, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  // The limit is tested between reads, so the result may exceed it by up to one buffer of 64 KiB.
  // Surplus bytes are kept rather than cut off, and a test that compares the whole vector will
  // notice them.
  while (out.size() < limit) {
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  co_return out;
}

TEST(TestRendezvousRelay, CopiesBytesUntouchedBothWaysAndClosesBoth) {
  auto server = start_server({});
  const std::uint16_t port = server.port("relay");
  // Large enough that both directions are in flight at once, and every byte value occurs.
  const auto a_to_b = base::testing::random_bytes(3 << 20, 1);
  const auto b_to_a = base::testing::random_bytes(2 << 20, 2);
  struct Seen {
    std::vector<std::uint8_t> at_a, at_b;
  };
  auto seen = run([](std::uint16_t port, std::vector<std::uint8_t> a_to_b,
                     std::vector<std::uint8_t> b_to_a) -> asio::awaitable<Seen> {
    // A sends its first payload bytes together with the request, before B is there.
    auto first = request_relay_frame("meeting");
    // These 1000 bytes reach the relay while nobody is there to take them. It has to hold on to
    // them and deliver them to B ahead of the rest, which write_rest sends from offset 1000.
    first.insert(first.end(), a_to_b.begin(), a_to_b.begin() + 1000);
    auto a = co_await relay_link(port, first);
    auto b = co_await relay_link(port, request_relay_frame("meeting"));
    auto ex = co_await asio::this_coro::executor;
    auto write_rest = [](tcp::socket& s, const std::vector<std::uint8_t>& bytes,
                         std::size_t from) -> asio::awaitable<void> {
      co_await asio::async_write(s, asio::buffer(bytes.data() + from, bytes.size() - from),
                                 asio::use_awaitable);
    };
    // Both writes are spawned so that reading goes on beside them. With megabytes in each
    // direction, writing to the end before reading could fill the socket buffers on both sides and
    // leave everything waiting.
    asio::co_spawn(ex, write_rest(a, a_to_b, 1000), asio::detached);
    asio::co_spawn(ex, write_rest(b, b_to_a, 0), asio::detached);
    Seen out;
    auto at_a = asio::co_spawn(ex, read_all(a, b_to_a.size()), asio::use_future);
    out.at_b = co_await read_all(b, a_to_b.size());
    // Calling get straight away would block the thread that runs the other read, and neither would
    // finish. The short timer hands control back to the loop between looks at the future.
    while (at_a.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    out.at_a = at_a.get();
    // A leaves: B sees the end.
    a.close();
    // B should get the end of the stream and no more bytes. A stray byte would be returned here,
    // appended to what B saw, and make the comparison with a_to_b fail.
    auto rest = co_await read_all(b, 1);
    out.at_b.insert(out.at_b.end(), rest.begin(), rest.end());
    co_return out;
  }(port, a_to_b, b_to_a));
  EXPECT_TRUE(seen.at_b == a_to_b) << seen.at_b.size() << " of " << a_to_b.size();
  EXPECT_TRUE(seen.at_a == b_to_a) << seen.at_a.size() << " of " << b_to_a.size();
  EXPECT_TRUE(server.wait_event("relay-paired meeting"));
  // Counted from the link that waited to the one that joined it; either may have come first.
  auto closed = server.wait_event("relay-closed meeting ");
  // The counts are of payload, without the request frames: 3145728 bytes from A and 2097152 from
  // B. The 1000 bytes sent along with A's request are part of its count.
  const std::string ab = std::to_string(a_to_b.size()), ba = std::to_string(b_to_a.size());
  EXPECT_TRUE(closed == "relay-closed meeting " + ab + " " + ba ||
              closed == "relay-closed meeting " + ba + " " + ab)
      << closed.value_or("no event");
}

TEST(TestRendezvousRelay, NeverPairsALinkWithItselfAndTimesOutAlone) {
  auto server = start_server({"--relay-timeout-ms=300"});
  const std::uint16_t port = server.port("relay");
  auto echoed = run([](std::uint16_t port) -> asio::awaitable<std::vector<std::uint8_t>> {
    // The same token twice on one link, then data: nothing may come back, and the link ends.
    auto first = request_relay_frame("lonely");
    auto again = request_relay_frame("lonely");
    first.insert(first.end(), again.begin(), again.end());
    first.insert(first.end(), {'h', 'e', 'l', 'l', 'o'});
    auto socket = co_await relay_link(port, first);
    // The read ends when the relay closes the link after its 300 ms time-out. The large limit is
    // there so that anything echoed would be collected rather than end the read early.
    co_return co_await read_all(socket, 1 << 20);
  }(port));
  EXPECT_TRUE(echoed.empty());
  EXPECT_TRUE(server.wait_event("relay-timeout lonely"));
  EXPECT_EQ(server.count_events("relay-paired", std::chrono::milliseconds(100)), 0u);
}

TEST(TestRendezvousRelay, RefusesAFirstFrameThatIsNoRelayRequest) {
  auto server = start_server({});
  const std::uint16_t port = server.port("relay");
  vqz::RendezvousMessage other;
  other.mut_register_peer().id = "x";
  transport::FrameBuffer frame;
  (void)transport::BytesCodec().encode_frame(*base::proto::rendezvous_message_write_to_bytes(other),
                                             frame);
  struct Case {
    std::vector<std::uint8_t> first;
    const char* event;
  };
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(frame.data(), frame.data() + frame.size()),
       "relay-refused not-request-relay"},
      {request_relay_frame(""), "relay-refused no-uuid"},
      // A header announcing 1 MiB: refused before anything is buffered.
      {{0x02, 0x00, 0x40}, "relay-refused Too big packet"},
      {{0x04, 0xff, 0xff}, "relay-refused bad-frame"},
  };
  // One server takes all the cases, so each refusal must leave it able to accept the next link. A
  // limit of one byte is enough: an empty result means the relay closed the link without sending
  // anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto rest =
        run([](std::uint16_t port,
               std::vector<std::uint8_t> first) -> asio::awaitable<std::vector<std::uint8_t>> {
          auto socket = co_await relay_link(port, first);
          co_return co_await read_all(socket, 1);
        }(port, c.first));
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(server.wait_event(c.event));
  }
}

TEST(TestRendezvousPeer, ReachesTheHostThroughTheRelayAndSealsTheSession) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint32_t host_offers;
    // Empty means the peer makes no choice and takes the version the host offers; a value of 0
    // makes it use 0 although the host offers 1.
    std::optional<std::uint32_t> peer_chooses;
    bool encrypted;
    std::uint32_t version;
    const char* fallback;
  };
  const std::vector<Case> cases = {
      {"version 1", {}, 1, std::nullopt, true, 1, ""},
      {"version 0 by choice", {}, 1, 0, true, 0, ""},
      {"version 0 offered", {}, 0, std::nullopt, true, 0, ""},
      {"unverified identity",
       {"--identity=wrong-key"},
       1,
       std::nullopt,
       false,
       0,
       "invalid public key from rendezvous server"},
      {"no identity", {"--identity=none"}, 1, std::nullopt, false, 0, "no vouched key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server(c.args);
    FakeHost host("host7", server);
    host.offered = c.host_offers;
    auto settings = peer_settings(server);
    settings.kx_version = c.peer_chooses;
    TestPeer peer(settings);
    struct Outcome {
      // Both results start out as errors, so when the coroutine leaves early the assertion after
      // it fails with "not run" instead of reading a value that was never set.
      base::Result<Handshake> handshake = base::make_error("not run");
      base::Result<vqz::Message> echo = base::make_error("not run");
    };
    auto out = run([](FakeHost& host, TestPeer& peer) -> asio::awaitable<Outcome> {
      Outcome o;
      if (co_await host.register_id() != Result::OK) co_return o;
      asio::co_spawn(co_await asio::this_coro::executor, host.serve(), asio::detached);
      auto connection = co_await peer.connect("host7");
      if (!connection) {
        o.handshake = std::unexpected(connection.error());
        co_return o;
      }
      o.handshake = connection->handshake;
      vqz::Message ping;
      ping.mut_test_delay().time = 424242;
      if (co_await send_message(connection->stream, ping)) {
        // A peer that skipped the exchange finds the host's signed identity still unread.
        do {
          o.echo = co_await receive_message(connection->stream, 3000);
        } while (o.echo && o.echo->has_signed_id() && !o.handshake->encrypted);
      }
      co_return o;
    }(host, peer));
    ASSERT_TRUE(out.handshake) << out.handshake.error().message();
    EXPECT_EQ(out.handshake->encrypted, c.encrypted);
    // Read safely after the run: the host echoes after its handshake has ended, so an echo
    // received means this field has its final value. Both ends must agree on whether the session
    // is encrypted.
    EXPECT_EQ(host.encrypted, c.encrypted);
    EXPECT_EQ(out.handshake->fallback, c.fallback);
    if (c.encrypted) {
      EXPECT_EQ(out.handshake->kx_version, c.version);
    }
    // The vouched key is the host's whenever the server's signature held.
    EXPECT_EQ(out.handshake->vouched_key.has_value(), std::string(c.fallback).empty());
    if (out.handshake->vouched_key) {
      EXPECT_EQ(*out.handshake->vouched_key, host.pk);
    }
    ASSERT_TRUE(out.echo) << out.echo.error().message();
    ASSERT_TRUE(out.echo->has_test_delay());
    EXPECT_EQ(out.echo->test_delay().time, 424242);
    // The request reached the host with the relay token and the secure flag the answer allowed.
    ASSERT_TRUE(host.relay);
    // The flag drops to false just when the answer has no identity at all. With the wrong key an
    // identity was present, so the request still asks for a secure session, although the peer
    // later falls back. The test for empty args comes first because args[0] would not exist.
    EXPECT_EQ(host.relay->secure, c.args.empty() || c.args[0] != "--identity=none");
    EXPECT_TRUE(server.wait_event("relay-paired " + host.relay->uuid));
    if (!c.encrypted) {
      // Without a key the host got the empty message in place of the key.
      ASSERT_TRUE(host.first_message);
      EXPECT_EQ(host.first_message->union_case(), vqz::Message::UnionCase::kNone);
    }
  }
}

// The test peer against the program's own host half of the exchange, over a loopback stream:
// the identity it signs, the versions it offers and the keys it installs must be the peer's.
TEST(TestRendezvousPeer, AgreesTheSessionKeyWithTheProgramsHost) {
  // No server process takes part here. The test makes the server's signing key itself, which lets
  // it vouch for the device the way the ID server would.
  std::vector<std::uint8_t> server_pk(crypto_sign_PUBLICKEYBYTES);
  std::vector<std::uint8_t> server_sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(server_pk.data(), server_sk.data());
  // The encoded length includes the terminating zero: 32 bytes become 44 characters plus one, 45
  // in all. The resize below cuts the string back to 44, since a trailing zero would otherwise be
  // part of the key text.
  std::string server_key(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(server_key.data(), server_key.size(), server_pk.data(), 32,
                    sodium_base64_VARIANT_ORIGINAL);
  server_key.resize(std::char_traits<char>::length(server_key.c_str()));

  for (std::optional<std::uint32_t> choice : {std::optional<std::uint32_t>(), std::optional(0u)}) {
    SCOPED_TRACE(choice ? "version 0 by choice" : "version by the offer");
    libquorvane::server::HandshakeIdentity device{"device9", std::vector<std::uint8_t>(64),
                                                  std::vector<std::uint8_t>(32)};
    crypto_sign_keypair(device.public_key.data(), device.secret_key.data());
    // The record is signed with the server's key and names the device's long-term public key. Its
    // version field of 0 doesn't cap the session: without a choice the test expects version 1,
    // which is the host's own offer.
    const auto vouched = sign_combined(
        encode_identity_record(IdentityRecord{"device9", device.public_key, "", 0}), server_sk);
    PeerSettings settings;
    settings.server_key = server_key;
    settings.kx_version = choice;
    TestPeer peer(settings);
    struct Outcome {
      base::Result<void> host = base::make_error("not run");
      base::Result<Handshake> peer = base::make_error("not run");
      base::Result<vqz::Message> at_host = base::make_error("not run");
      base::Result<vqz::Message> at_peer = base::make_error("not run");
    };
    auto out = run([](libquorvane::server::HandshakeIdentity& device, TestPeer& peer,
                      std::vector<std::uint8_t> vouched) -> asio::awaitable<Outcome> {
      Outcome o;
      auto ex = co_await asio::this_coro::executor;
      using namespace asio::experimental::awaitable_operators;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      // Accepting and connecting have to be pending together; awaiting the accept alone would wait
      // for a connection nobody has started. Port 0 lets the system pick a free port, which is
      // read back from the acceptor for the connect.
      auto [accepted, client] =
          co_await (acceptor.async_accept(asio::use_awaitable) &&
                    transport::connect_tcp(
                        "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), 3000));
      if (!client) co_return o;
      // Taken before the socket is moved into the stream, as the moved-from socket no longer has
      // an endpoint to report.
      auto local = accepted.local_endpoint();
      FramedStream host =
          transport::make_tcp_framed_stream(transport::AnyStream(std::move(accepted)), local);
      // Each half waits for messages from the other, so they must run side by side. A failure is
      // returned as a result, not thrown, so it doesn't cancel the other half, and both outcomes
      // are there to be checked.
      std::tie(o.host, o.peer) =
          co_await (libquorvane::server::key_exchange_server(
                        host, device, vqz_common::transport::test_stream_threads(), 3000) &&
                    peer.key_exchange_client(*client, "device9", vouched));
      vqz::Message ping;
      ping.mut_test_delay().time = 7;
      // The ping goes from client to host and the copy that arrived goes back, so each direction's
      // key is used once by a sender and once by a receiver. A step that fails leaves the later
      // results at "not run".
      if (o.host && o.peer && co_await send_message(*client, ping)) {
        o.at_host = co_await receive_message(host, 3000);
        if (o.at_host && co_await send_message(host, *o.at_host)) {
          o.at_peer = co_await receive_message(*client, 3000);
        }
      }
      co_return o;
    }(device, peer, vouched));
    ASSERT_TRUE(out.host) << out.host.error().message();
    ASSERT_TRUE(out.peer) << out.peer.error().message();
    EXPECT_TRUE(out.peer->encrypted);
    // With no choice made the expected version is 1; with a choice of 0 it is 0, and the session
    // must be encrypted in both cases.
    EXPECT_EQ(out.peer->kx_version, choice.value_or(1));
    EXPECT_EQ(out.peer->vouched_key, device.public_key);
    ASSERT_TRUE(out.at_host) << out.at_host.error().message();
    ASSERT_TRUE(out.at_peer) << out.at_peer.error().message();
    EXPECT_EQ(out.at_peer->test_delay().time, 7);
  }
}

}  // namespace
}  // namespace test_rendezvous
