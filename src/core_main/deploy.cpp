#include "src/core_main/deploy.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "src/common/api_request.h"
#include "src/common/api_server.h"
#include "src/platform/linux/linux_platform.h"
#include "src/ui_interface/deployed_state.h"

namespace libquorvane::core_main {
namespace {

constexpr const char* kUnregistrable = "Cannot deploy an unregistrable device!";
constexpr const char* kPrivileges = "Installation and administrative privileges required!";
constexpr const char* kIdNotUtf8 = "The ID is not valid UTF-8.";

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

ApiAccess default_api_access(vqz_common::transport::TlsMemory& tls,
                             vqz_common::transport::StreamThreads* threads) {
  auto api_server = []() -> base::Result<std::string> {
    namespace cfg = vqz_common::config;
    std::string address = common::api_server_address(cfg::get_option("api-server"),
                                                     cfg::get_option("custom-rendezvous-server"));
    if (address.empty()) return base::make_error("No API server is configured for this device");
    return address;
  };
  auto post = [&tls, threads](const std::string& url, const std::string& body,
                              const std::string& header) {
    return common::http_post_blocking(tls, threads, url, body, header);
  };
  return ApiAccess{api_server, post};
}

base::Result<std::string> post_with_bearer(const ApiAccess& api, const std::string& url,
                                           const std::string& body, std::string_view token) {
  if (!starts_with_nocase(url, "https://"))
    return base::make_error("refusing to send the token over a link that is not encrypted");
  return api.post(url, body, fmt::format("Authorization: Bearer {}", token));
}

std::string base64_of_bytes(const std::vector<uint8_t>& bytes) {
  return vqz_common::config::base64_encode(bytes);
}

std::optional<std::string> argument_value(const std::vector<std::string>& args, size_t limit,
                                          std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i < limit && i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> id_argument(const std::vector<std::string>& args, size_t limit) {
  return argument_value(args, limit, "--id");
}

std::optional<size_t> token_argument_position(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--token") return i;
  return std::nullopt;
}

DeployResult deploy_device(std::string_view raw_token,
                           const std::optional<std::string>& requested_id,
                           core_main::ServiceLink& link, const ApiAccess& api,
                           const std::vector<uint8_t>& public_key,
                           const std::vector<uint8_t>& machine_uuid) {
  auto failed = [](std::string text) {
    return DeployResult{DeployOutcome::kFailed, std::move(text)};
  };
  if (vqz_common::config::builtin_setting_is("register-device", "N")) return failed(kUnregistrable);
  std::string token = trim(raw_token);
  if (token.empty()) return failed("token is required!");
  const std::string current = link.id_from_service();
  const std::string id = requested_id.value_or(current);
  // The body is JSON text, which holds no other bytes.
  if (!base::utf8_valid(id)) return failed(kIdNotUtf8);

  nlohmann::json body = {
      {"id", id}, {"pk", base64_of_bytes(public_key)}, {"uuid", base64_of_bytes(machine_uuid)}};
  auto base_url = api.api_server();
  if (!base_url) return failed("Request failed: " + base_url.error().message());
  auto response = post_with_bearer(api, *base_url + "/api/devices/deploy", body.dump(), token);
  if (!response) return failed("Request failed: " + response.error().message());

  auto json = nlohmann::json::parse(*response, nullptr, false);
  if (json.is_object()) {
    auto it = json.find("result");
    if (it != json.end() && it->is_string()) {
      const std::string result = it->get<std::string>();
      if (result == "OK") {
        if (requested_id && *requested_id != current) {
          if (auto stored = link.set_config_value("id", *requested_id); !stored)
            return failed("Failed to persist deployed id locally: " + stored.error().message());
        }
        ui_interface::notify_deployed_state([&] { return link.notify_deployed(); });
        return {DeployOutcome::kDeployed, {}};
      }
      if (result == "ID_TAKEN") return {DeployOutcome::kIdTaken, id};
      if (result == "NOT_ENABLED") return {DeployOutcome::kNotEnabled, {}};
      if (result == "INVALID_INPUT") return {DeployOutcome::kInvalidInput, {}};
    }
  }
  if (!response->empty()) return failed(*response);
  return failed("Unknown response.");
}

int run_deploy_command(const std::vector<std::string>& args, CommandContext& ctx) {
  auto say = [&](std::string_view text) { ctx.out << text << '\n'; };
  if (vqz_common::config::builtin_setting_is("register-device", "N")) {
    say(kUnregistrable);
    return 0;
  }
  if (platform::linux::is_outgoing_only()) {
    say("Cannot deploy Outgoing-only clients.");
    return 0;
  }
  if (!ctx.privileged()) {
    say(kPrivileges);
    return 0;
  }
  auto pos = token_argument_position(args);
  if (!pos || *pos + 1 >= args.size()) {
    say("--token is required!");
    return 0;
  }
  std::optional<std::string> id = id_argument(args, args.size() - 1);
  if (id && id->empty()) id.reset();
  DeployResult r =
      deploy_device(args[*pos + 1], id, ctx.link, ctx.api,
                    vqz_common::config::get_key_pair().public_key, vqz_common::config::get_uuid());
  switch (r.outcome) {
    case DeployOutcome::kDeployed:
      say("Device deployed.");
      return 0;
    case DeployOutcome::kNotEnabled:
      say("Server does not require deployment.");
      return 3;
    case DeployOutcome::kInvalidInput:
      say("Invalid input.");
      return 5;
    case DeployOutcome::kIdTaken:
      say(fmt::format("Id `{}` is already used by another machine on the server.", r.data));
      return 6;
    case DeployOutcome::kFailed:
      break;
  }
  say(r.data);
  return 1;
}

void run_assign_command(const std::vector<std::string>& args, CommandContext& ctx) {
  auto say = [&](std::string_view text) { ctx.out << text << '\n'; };
  if (vqz_common::config::builtin_setting_is("register-device", "N")) {
    say("Cannot assign an unregistrable device!");
    return;
  }
  if (!ctx.privileged()) {
    say(kPrivileges);
    return;
  }
  auto pos = token_argument_position(args);
  if (!pos || *pos + 1 >= args.size()) {
    say("--token is required!");
    return;
  }
  const std::string token = args[*pos + 1];
  // The body is JSON text, which holds no other bytes: a value that is not UTF-8 is named.
  nlohmann::ordered_json body;
  const std::string id = ctx.link.id_from_service();
  if (!base::utf8_valid(id)) {
    say(kIdNotUtf8);
    return;
  }
  body["id"] = id;
  body["uuid"] = base64_of_bytes(vqz_common::config::get_uuid());
  const size_t limit = args.size() - 1;
  auto value = [&](const char* name) { return argument_value(args, limit, name); };
  bool any = false;
  auto put = [&](const char* name, const std::string& v) {
    if (!base::utf8_valid(v)) {
      say(fmt::format("The value of {} is not valid UTF-8.", name));
      return false;
    }
    body[std::string(name + 2)] = v;
    return true;
  };
  for (const char* name : {"--user_name", "--strategy_name", "--address_book_name"}) {
    if (auto v = value(name)) {
      if (!put(name, *v)) return;
      any = true;
    }
  }
  if (value("--address_book_name")) {
    for (const char* name : {"--address_book_tag", "--address_book_alias",
                             "--address_book_password", "--address_book_note"})
      if (auto v = value(name); v && !put(name, *v)) return;
  }
  for (const char* name : {"--device_group_name", "--note", "--device_username", "--device_name"}) {
    if (auto v = value(name)) {
      if (!put(name, *v)) return;
      any = true;
    }
  }
  if (!any) {
    for (const char* line : {"At least one of the following options is required:", "  --user_name",
                             "  --strategy_name", "  --address_book_name", "  --device_group_name",
                             "  --note", "  --device_username", "  --device_name"})
      say(line);
    return;
  }
  auto base_url = ctx.api.api_server();
  if (!base_url) {
    say(base_url.error().message());
    return;
  }
  auto response = post_with_bearer(ctx.api, *base_url + "/api/devices/cli", body.dump(), token);
  if (!response) {
    say(response.error().message());
  } else {
    say(response->empty() ? "Done!" : *response);
  }
}

}  // namespace libquorvane::core_main
