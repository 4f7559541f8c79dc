// webrtc-peer: one WebRTC stream of ours, signalling as lines on standard input and output, echo
// or sink (README.md).
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/sdp.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"

namespace {

namespace asio = boost::asio;
namespace webrtc = vqz_common::webrtc;
using vqz_common::runtime::block_on;

// Lines come from both the main thread and the candidate thread; holding this for a whole line
// keeps them from interleaving.
std::mutex output_mutex;

// Flushes every line, because a reader on a pipe would otherwise wait for the buffer to fill
// before it saw the endpoint or a candidate.
void say(std::string_view kind, std::string_view text) {
  std::lock_guard lock(output_mutex);
  std::cout << kind << ' ' << text << '\n' << std::flush;
}

int fail(std::string_view text) {
  say("error", text);
  return 1;
}

struct Options {
  bool offer = true;
  bool echo = true;
  std::string ice_servers;
};

// One role flag and one mode flag are required, so the defaults in Options never decide a run.
// When a flag is repeated or contradicted, the last one wins; an unknown argument rejects the
// whole command line.
std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  bool role = false;
  bool mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--offer" || arg == "--answer") {
      options.offer = arg == "--offer";
      role = true;
    } else if (arg == "--echo" || arg == "--sink") {
      options.echo = arg == "--echo";
      mode = true;
    } else if (arg.starts_with("--ice-servers=")) {
      // Cuts at the first equals sign only, so --ice-servers=a=b yields a=b.
      options.ice_servers = std::string(arg.substr(arg.find('=') + 1));
    } else {
      return std::nullopt;
    }
  }
  if (!role || !mode) return std::nullopt;
  return options;
}

// One signalling line: its kind and the rest.
std::optional<std::pair<std::string, std::string>> next_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  // Splits at the first space: "candidate x y" becomes "candidate" and "x y". A line without a
  // space is all kind with an empty rest, so nullopt is left to mean that input has ended or
  // failed.
  const auto space = line.find(' ');
  if (space == std::string::npos) return std::pair{line, std::string()};
  return std::pair{line.substr(0, space), line.substr(space + 1)};
}

// Failure shows in error, not in the returned text, so the caller must pass in an empty error and
// test it afterwards.
std::string description_sdp(std::string_view endpoint, std::string& error) {
  auto json = webrtc::parse_webrtc_endpoint(endpoint);
  if (!json) {
    error = json.error().message();
    return "";
  }
  auto description = webrtc::parse_session_description(*json);
  if (!description) {
    error = description.error().message();
    return "";
  }
  return description->sdp;
}

void add_candidate(const webrtc::WebRtcStream& stream, std::string_view text) {
  auto candidate = webrtc::read_remote_candidate(text);
  if (!candidate) {
    std::cerr << "webrtc-peer: candidate skipped: " << candidate.error().message() << '\n';
    return;
  }
  // Text that parses but holds no candidate, or one without an attribute, is passed over silently;
  // only parse failures are reported.
  if (!*candidate || !(*candidate)->attribute) return;
  auto added = stream.peer_connection->add_remote_candidate(webrtc::IceCandidate{
      (*candidate)->init.candidate, (*candidate)->init.sdp_mline_index.value_or(0)});
  if (!added) std::cerr << "webrtc-peer: candidate refused: " << added.error().message() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv);
  if (!options) {
    std::cerr << "usage: webrtc-peer --offer|--answer --echo|--sink [--ice-servers=TEXT]\n";
    return 2;
  }
  webrtc::set_webrtc_setup_environment(webrtc::WebRtcSetupEnvironment{
      webrtc::create_gst_webrtc_peer, [ice = options->ice_servers](std::string_view name) {
        return name == "ice-servers" ? ice : std::string();
      }});

  std::string remote;
  // The answering side takes its endpoint line here, before the signalling thread starts, so two
  // threads never read standard input at once. The offering side hands over an empty remote.
  if (!options->offer) {
    auto line = next_line();
    if (!line || line->first != "endpoint") return fail("the offer's endpoint line is missing");
    remote = line->second;
  }
  auto handed = block_on(webrtc::webrtc_setup_handoff(remote, 18000, false));
  if (!handed) return fail(handed.error().message());
  const webrtc::WebRtcStream stream = *handed;
  say("endpoint", *stream.local_endpoint);

  // Each thread captures its own copy of stream, so neither refers to main's local variable.
  std::thread candidates([stream] {
    for (;;) {
      auto text = block_on(webrtc::next_local_candidate(stream));
      if (!text || !*text) return;
      say("candidate", **text);
    }
  });
  // Signalling keeps coming while the channel runs; the thread ends with standard input.
  std::thread signalling([stream, offer = options->offer] {
    while (auto line = next_line()) {
      if (line->first == "candidate") {
        add_candidate(stream, line->second);
      } else if (line->first == "endpoint" && offer) {
        std::string error;
        const std::string sdp = description_sdp(line->second, error);
        // A parse error becomes a failed result, so both kinds of failure reach the single report
        // below and the loop goes on to the next line.
        auto set = error.empty() ? block_on(stream.peer_connection->set_remote_answer(sdp))
                                 : base::Result<void>(base::make_error(error));
        if (!set) std::cerr << "webrtc-peer: answer refused: " << set.error().message() << '\n';
      } else {
        std::cerr << "webrtc-peer: line skipped: " << line->first << '\n';
      }
    }
  });
  signalling.detach();

  int status = 0;
  // A failed connection sets the status instead of returning, since the peer must still be closed
  // and the candidate thread joined; destroying a joinable thread would terminate the process.
  if (auto connected = block_on(webrtc::wait_webrtc_connected(stream, 60000)); !connected) {
    status = fail(connected.error().message());
  } else {
    webrtc::set_webrtc_max_message_size(stream, webrtc::kMaxWebRtcMessage);
    say("connected", stream.session_key);
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    for (;;) {
      auto frame = block_on(webrtc::read_webrtc_message(stream));
      if (!frame || !*frame) break;
      // Counted before the echo, so a message whose echo fails is still included. Messages of 3
      // and 5 bytes end in "ended 2 8".
      ++frames;
      bytes += (*frame)->size();
      if (options->echo) {
        // Waits for each send before the next read, so echoes are sent in the order the messages
        // arrived.
        if (auto sent = block_on(webrtc::webrtc_send(stream, **frame)); !sent) break;
      }
    }
    say("ended", std::to_string(frames) + " " + std::to_string(bytes));
  }
  // Closed before leaving, so that the other side's reads end now rather than when ICE gives up.
  asio::post(*webrtc::webrtc_io_executor(), asio::use_future([peer = stream.peer_connection] {
    peer->close();
  })).wait();
  candidates.join();
  // The signalling thread may still wait on standard input: leave without waiting for it.
  std::cout.flush();
  // Skips static destructors, which could otherwise destroy objects the detached thread still
  // uses. It need not flush streams either, hence the explicit flush before it.
  std::_Exit(status);
}
