#include "libs/vqz_common/webrtc/endpoint.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "libs/base/sodium_ready.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/transport/http_connect.h"

namespace vqz_common::webrtc {

std::string filter_sdp(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size() + sdp.size() / 16);
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    const std::string_view line = next_sdp_line(sdp, pos);
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
    out += line;
    out += "\r\n";
  }
  return out;
}

base::Result<std::string> build_webrtc_endpoint(const SessionDescription& description,
                                                bool relay_only) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (!relay_only) object["ice_policy"] = "all";
  object["sdp"] = filter_sdp(description.sdp);
  object["type"] = sdp_type_text(description.type);
  std::string json;
  try {
    json = object.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::make_error(e.what());
  }
  return std::string(kEndpointPrefix) + transport::base64_encode(json);
}

base::Result<std::string> decode_base64_strict(std::string_view text) {
  if (!base::sodium_ready()) return base::make_error(kBadEndpointBase64);
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::make_error(kBadEndpointBase64);
  }
  bytes.resize(length);
  return bytes;
}

base::Result<std::string> parse_webrtc_endpoint(std::string_view endpoint) {
  if (!endpoint.starts_with(kEndpointPrefix)) return base::make_error(kInvalidEndpoint);
  auto json = decode_base64_strict(endpoint.substr(kEndpointPrefix.size()));
  if (!json) return base::make_error(kBadEndpointBase64);
  if (!base::utf8_valid(*json)) return base::make_error(kEndpointNotUtf8);
  return json;
}

}  // namespace vqz_common::webrtc

namespace vqz_common::webrtc {

base::Result<bool> endpoint_allows_all_candidates(std::string_view endpoint) {
  auto json = parse_webrtc_endpoint(endpoint);
  if (!json) return std::unexpected(json.error());
  const auto object = nlohmann::json::parse(*json, nullptr, false);
  if (!object.is_object()) return false;
  const auto policy = object.find("ice_policy");
  return policy != object.end() && policy->is_string() &&
         policy->get_ref<const std::string&>() == "all";
}

}  // namespace vqz_common::webrtc
