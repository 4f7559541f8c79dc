#include "libs/vqz_common/webrtc/candidate.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace vqz_common::webrtc {

namespace {

constexpr std::string_view kCandidatePrefix = "candidate:";

base::Result<std::optional<IceCandidateInit>> json_error(std::string text) {
  return base::make_error(std::move(text), base::ErrorKind::kInvalidData);
}

base::Result<CandidateAttribute> attribute_error(std::string_view field) {
  return base::make_error("invalid ICE candidate attribute: bad " + std::string(field),
                          base::ErrorKind::kInvalidData);
}

// A string member, null or absent as none; false when of another type.
bool optional_string(const nlohmann::json& object, const char* key,
                     std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

bool is_foundation(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    const bool ice_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ice_char) return false;
  }
  return true;
}

// An IP address or a host name (an mDNS ".local" name among them): letters, digits and the
// characters of IPv4, IPv6 and domain names.
bool is_address(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-' || c == '_' ||
                         c == '%';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> local_candidate_json(std::string_view attribute) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["candidate"] = std::string(kCandidatePrefix) + std::string(attribute);
  object["sdpMid"] = "";
  object["sdpMLineIndex"] = 0;
  object["usernameFragment"] = nullptr;
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::make_error(e.what());
  }
}

base::Result<std::optional<IceCandidateInit>> parse_candidate_json(std::string_view bytes) {
  if (bytes.empty()) return std::optional<IceCandidateInit>();
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return json_error(e.what());
  }
  if (!object.is_object()) return json_error("ICE candidate is not a JSON object");
  IceCandidateInit init;
  const auto candidate = object.find("candidate");
  if (candidate == object.end()) return json_error("ICE candidate has no member \"candidate\"");
  if (!candidate->is_string()) {
    return json_error("ICE candidate member \"candidate\" is not a string");
  }
  init.candidate = candidate->get<std::string>();
  if (!optional_string(object, "sdpMid", init.sdp_mid)) {
    return json_error("ICE candidate member \"sdpMid\" is neither a string nor null");
  }
  if (!optional_string(object, "usernameFragment", init.username_fragment)) {
    return json_error("ICE candidate member \"usernameFragment\" is neither a string nor null");
  }
  if (const auto index = object.find("sdpMLineIndex"); index != object.end() && !index->is_null()) {
    if (!index->is_number_unsigned() || index->get<std::uint64_t>() > 0xFFFF) {
      return json_error("ICE candidate member \"sdpMLineIndex\" is not an unsigned 16-bit number");
    }
    init.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>());
  }
  return std::optional<IceCandidateInit>(std::move(init));
}

base::Result<CandidateAttribute> parse_candidate_attribute(std::string_view text) {
  if (text.starts_with(kCandidatePrefix)) text.remove_prefix(kCandidatePrefix.size());
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t space = text.find(' ', pos);
    const std::string_view word =
        text.substr(pos, space == std::string_view::npos ? space : space - pos);
    if (word.empty()) return attribute_error("spacing");
    // More words than any real candidate has: a peer cannot make this list grow without bound.
    if (words.size() == 64) return attribute_error("length");
    words.push_back(word);
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  if (words.size() < 8) return attribute_error("length");
  CandidateAttribute attribute;
  if (!is_foundation(words[0])) return attribute_error("foundation");
  attribute.foundation = words[0];
  if (!parse_number(words[1], attribute.component) || attribute.component == 0 ||
      attribute.component > 256) {
    return attribute_error("component");
  }
  if (!is_token(words[2])) return attribute_error("transport");
  attribute.transport = words[2];
  if (!parse_number(words[3], attribute.priority)) return attribute_error("priority");
  if (!is_address(words[4])) return attribute_error("address");
  attribute.address = words[4];
  if (!parse_number(words[5], attribute.port)) return attribute_error("port");
  if (words[6] != "typ") return attribute_error("type");
  if (!is_token(words[7])) return attribute_error("type");
  attribute.type = words[7];
  std::size_t next = 8;
  if (next + 1 < words.size() && words[next] == "raddr") {
    if (!is_address(words[next + 1])) return attribute_error("related address");
    attribute.related_address = std::string(words[next + 1]);
    next += 2;
  }
  if (next + 1 < words.size() && words[next] == "rport") {
    std::uint16_t port = 0;
    if (!parse_number(words[next + 1], port)) return attribute_error("related port");
    attribute.related_port = port;
    next += 2;
  }
  if ((words.size() - next) % 2 != 0) return attribute_error("extension");
  for (; next < words.size(); next += 2) {
    if (!is_token(words[next]) || !is_token(words[next + 1])) return attribute_error("extension");
    attribute.extensions.emplace_back(words[next], words[next + 1]);
  }
  return attribute;
}

base::Result<std::optional<RemoteCandidate>> read_remote_candidate(std::string_view bytes) {
  auto init = parse_candidate_json(bytes);
  if (!init) return std::unexpected(init.error());
  if (!*init) return std::optional<RemoteCandidate>();
  RemoteCandidate remote{std::move(**init), std::nullopt};
  std::string_view text = remote.init.candidate;
  if (text.starts_with(kCandidatePrefix)) text.remove_prefix(kCandidatePrefix.size());
  if (!text.empty()) {
    auto attribute = parse_candidate_attribute(text);
    if (!attribute) return std::unexpected(attribute.error());
    remote.attribute = std::move(*attribute);
  }
  return std::optional<RemoteCandidate>(std::move(remote));
}

}  // namespace vqz_common::webrtc
