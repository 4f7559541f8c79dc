// The input is split into frames by a 2-byte length prefix each. Every frame goes to the playback
// as an Opus packet (into a recording output) and to the audio service's run as a capture frame.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "src/audio/playback.h"
#include "src/server/audio_service/audio_service.h"

namespace {

using namespace libquorvane;
using Frame = std::vector<std::uint8_t>;

struct CountingOutput final : audio::PcmOutput {
  std::size_t samples = 0;
  base::Result<void> write(std::span<const float> s) override {
    samples += s.size();
    return {};
  }
};

class FrameChannel final : public server::audio_service::CaptureChannel {
 public:
  explicit FrameChannel(std::deque<Frame> frames) : frames_(std::move(frames)) {}
  boost::asio::awaitable<base::Result<void>> send_source(std::string) override {
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<Frame>> next_frame() override {
    if (frames_.empty()) co_return base::make_error("end");
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    co_return f;
  }

 private:
  std::deque<Frame> frames_;
};

struct NoSleep final : server::service::Sleeper {
  void sleep(std::chrono::nanoseconds) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::deque<Frame> frames;
  std::size_t at = 0;
  while (at + 2 <= size && frames.size() < 64) {
    std::size_t n =
        static_cast<std::size_t>(data[at]) | (static_cast<std::size_t>(data[at + 1]) << 8);
    at += 2;
    n = std::min(n, size - at);
    frames.emplace_back(data + at, data + at + n);
    at += n;
  }

  audio::Playback playback([](int, int) -> base::Result<std::unique_ptr<audio::PcmOutput>> {
    return std::make_unique<CountingOutput>();
  });
  if (playback.on_format(48000, 2)) {
    for (const auto& f : frames) playback.on_frame(f);
  }
  playback.finish();

  static NoSleep sleeper;
  static base::FakeClock clock;
  auto service = server::service::PlainServiceHandle::create(
      "audio", true, server::service::LoopTiming{&clock, &sleeper});
  struct Drop final : server::service::MessageSender {
    bool try_send(server::service::QueuedMessage) override { return true; }
  };
  service.service()->subscribe(
      server::service::ServiceSubscriber{1, std::make_shared<Drop>(), nullptr});
  server::audio_service::AudioInputRecord input;
  server::audio_service::AudioServiceDeps deps;
  deps.is_nologin_shell_user = [] { return false; };
  deps.audio_input = [] { return std::string(); };
  deps.connect =
      [frames]() -> boost::asio::awaitable<
                     base::Result<std::unique_ptr<server::audio_service::CaptureChannel>>> {
    co_return std::make_unique<FrameChannel>(frames);
  };
  (void)server::audio_service::audio_service_run(service, input, deps);
  return 0;
}
