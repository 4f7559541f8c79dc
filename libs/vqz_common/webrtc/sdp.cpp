#include "libs/vqz_common/webrtc/sdp.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vqz_common::webrtc {

namespace {

SdpAttribute parse_attribute(std::string_view value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return SdpAttribute{std::string(value), std::nullopt};
  return SdpAttribute{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

// The first attribute named "fingerprint" decides for its level: its value, or nothing.
std::optional<std::string> fingerprint_of(const std::vector<SdpAttribute>& attributes) {
  for (const auto& attribute : attributes) {
    if (attribute.name == "fingerprint") return attribute.value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view next_sdp_line(std::string_view text, std::size_t& pos) {
  const std::size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Result<SdpMessage> parse_sdp(std::string_view text) {
  SdpMessage message;
  std::size_t pos = 0;
  std::size_t number = 0;
  while (pos < text.size()) {
    std::string_view line = next_sdp_line(text, pos);
    ++number;
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return base::make_error(fmt::format("SDP line {} is not of the form <type>=<value>", number),
                              base::ErrorKind::kInvalidData);
    }
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      const std::string_view media = value.substr(0, value.find(' '));
      if (media.empty()) {
        return base::make_error(fmt::format("SDP media line {} has no media type", number),
                                base::ErrorKind::kInvalidData);
      }
      message.media.push_back(SdpMedia{std::string(media), {}});
    } else if (line[0] == 'a') {
      auto& attributes =
          message.media.empty() ? message.session_attributes : message.media.back().attributes;
      attributes.push_back(parse_attribute(value));
    }
  }
  return message;
}

base::Result<std::string> sdp_fingerprint(std::string_view sdp) {
  auto message = parse_sdp(sdp);
  if (!message) return std::unexpected(message.error());
  if (auto found = fingerprint_of(message->session_attributes)) return *found;
  for (const auto& media : message->media) {
    if (media.media != "application") continue;
    if (auto found = fingerprint_of(media.attributes)) return *found;
  }
  return base::make_error("SDP fingerprint attribute not found");
}

const char* sdp_type_text(SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      return "offer";
    case SdpType::kPranswer:
      return "pranswer";
    case SdpType::kAnswer:
      return "answer";
    case SdpType::kRollback:
      return "rollback";
    case SdpType::kUnspecified:
      break;
  }
  return "Unspecified";
}

base::Result<SessionDescription> parse_session_description(std::string_view json) {
  auto invalid = [](const std::string& text) {
    return base::make_error(text, base::ErrorKind::kInvalidData);
  };
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return invalid(e.what());
  }
  if (!object.is_object()) return invalid("session description is not a JSON object");
  const auto type = object.find("type");
  if (type == object.end()) return invalid("session description has no member \"type\"");
  if (!type->is_string()) return invalid("session description member \"type\" is not a string");
  const auto sdp = object.find("sdp");
  if (sdp == object.end()) return invalid("session description has no member \"sdp\"");
  if (!sdp->is_string()) return invalid("session description member \"sdp\" is not a string");
  SessionDescription description;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "offer") {
    description.type = SdpType::kOffer;
  } else if (name == "pranswer") {
    description.type = SdpType::kPranswer;
  } else if (name == "answer") {
    description.type = SdpType::kAnswer;
  } else if (name == "rollback") {
    description.type = SdpType::kRollback;
  } else {
    return invalid("session description member \"type\" is not a known type");
  }
  description.sdp = sdp->get<std::string>();
  return description;
}

}  // namespace vqz_common::webrtc
