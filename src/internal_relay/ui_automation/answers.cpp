#include "src/internal_relay/ui_automation/answers.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <span>
#include <utility>

#include "proto/message.pb.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The largest double written in full takes 309 digits before the point.
  std::array<char, 400> buffer{};
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  std::string_view text(buffer.data(), ec == std::errc() ? end - buffer.data() : 0);
  out.append(text);
  // A whole number stays recognisable as a floating-point one.
  if (text.find('.') == std::string_view::npos) out.append(".0");
}

void write_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // The object's map is ordered by std::less<std::string>: ascending byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(
            nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        out.push_back(':');
        write_value(out, item);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::number_float:
      write_float(out, value.get<double>());
      return;
    default:
      out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
  }
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string answer_envelope(const JobResult& result) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["version"] = kAnswerVersion;
  envelope["ok"] = result.has_value();
  if (result) {
    envelope["result"] = *result;
  } else {
    envelope["code"] = result.error().code;
    envelope["error"] = result.error().message;
  }
  return compact_json(envelope);
}

void send_automation_response(server::service::MessageSender* outgoing, std::uint64_t request_id,
                              const JobResult& result, std::vector<std::uint8_t> image) {
  if (!outgoing) return;
  std::string payload = answer_envelope(result);
  if (payload.size() + image.size() > kAnswerFrameLimit) {
    payload = answer_envelope(
        std::unexpected(AutomationFailure{"failed", std::string(kAnswerTooLargeText)}));
    image.clear();
  }
  auto message = std::make_shared<vqz::Message>();
  auto& response = message->mut_ui_automation_response();
  response.id = request_id;
  response.payload = std::move(payload);
  response.image = base::proto::Bytes(std::span<const std::uint8_t>(image));
  // A closed queue drops the answer: the connection is gone and nobody waits for it.
  (void)outgoing->try_send(
      server::service::QueuedMessage{std::chrono::steady_clock::now(), std::move(message)});
}

}  // namespace libquorvane::internal_relay::ui_automation
