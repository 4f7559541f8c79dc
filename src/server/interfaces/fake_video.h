#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "src/server/interfaces/fake_server_port.h"
#include "src/server/interfaces/video.h"

namespace libquorvane::server::interfaces {

class FakeVideo final : public Video, public base::testing::CallLog {
 public:
  void frame_feedback(std::int32_t display, std::int32_t conn_id,
                      std::chrono::steady_clock::time_point) override {
    record("feedback " + std::to_string(display) + " " + std::to_string(conn_id));
  }
  std::uint32_t target_bitrate() override { return bitrate; }
  void connection_gone(std::int32_t conn_id) override { record("gone " + std::to_string(conn_id)); }
  // Records "new monitor1"; a FakeService of that name unless `no_services`.
  std::shared_ptr<service::Service> video_service_new(VideoSource source,
                                                      std::size_t index) override {
    std::string name =
        (source == VideoSource::kCamera ? "camera" : "monitor") + std::to_string(index);
    record("new " + name);
    if (no_services) return nullptr;
    return std::make_shared<FakeService>(std::move(name));
  }
  // Records "cameras".
  std::size_t camera_count() override {
    record("cameras");
    return cameras;
  }
  void hand_capture_request(const std::string& service_name, CaptureRequest request,
                            CaptureReplySender reply) override {
    record("capture " + service_name + " " + request.id);
    std::lock_guard lock(mutex_);
    capture_replies.push_back(std::move(reply));
  }
  void set_image_quality(std::int32_t conn_id, const ImageQualityChoice& choice,
                         std::int64_t stamp_ms) override {
    std::lock_guard lock(mutex_);
    image_quality.push_back({conn_id, choice, stamp_ms});
  }
  void set_custom_fps(std::int32_t conn_id, std::uint32_t fps) override {
    record("custom_fps " + std::to_string(conn_id) + " " + std::to_string(fps));
  }
  void set_auto_fps(std::int32_t conn_id, std::uint32_t fps) override {
    record("auto_fps " + std::to_string(conn_id) + " " + std::to_string(fps));
  }
  void set_record(std::int32_t conn_id, bool recording) override {
    record("record " + std::to_string(conn_id) + " " + (recording ? "on" : "off"));
  }
  void probe_answered(std::int32_t conn_id, std::uint32_t delay_ms) override {
    record("probe " + std::to_string(conn_id) + " " + std::to_string(delay_ms));
  }
  void probe_overdue(std::int32_t conn_id, std::uint64_t elapsed_ms) override {
    record("overdue " + std::to_string(conn_id) + " " + std::to_string(elapsed_ms));
  }
  void update_decoding(std::int32_t conn_id, const vqz::SupportedDecoding&) override {
    record("decoding " + std::to_string(conn_id));
  }

  std::uint32_t bitrate = 0;
  std::size_t cameras = 0;
  bool no_services = false;
  struct QualityCall {
    std::int32_t conn_id = 0;
    ImageQualityChoice choice;
    std::int64_t stamp_ms = 0;
  };
  // Guarded by the fake's lock while calls may come in.
  std::vector<QualityCall> image_quality;
  std::vector<CaptureReplySender> capture_replies;

 private:
  std::mutex mutex_;
};

}  // namespace libquorvane::server::interfaces
