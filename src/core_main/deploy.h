#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "src/core_main/one_shot_service.h"

// Enrolling this device with the ID server's HTTP API, and the argument helpers the enrolment
// and the assignment commands share.
namespace libquorvane::core_main {

enum class DeployOutcome { kDeployed, kNotEnabled, kInvalidInput, kIdTaken, kFailed };
struct DeployResult {
  DeployOutcome outcome = DeployOutcome::kFailed;
  std::string data;  // the ID sent (kIdTaken) or the error text (kFailed)
};

// One POST: URL, body and the one header line; the response text or the request's error.
using HttpPost = std::function<base::Result<std::string>(
    const std::string& url, const std::string& body, const std::string& header)>;

struct ApiAccess {
  // The API server's base address as the user interface holds it.
  std::function<base::Result<std::string>()> api_server;
  HttpPost post;
};
// The API server of this device's options and the ID server's HTTP API road (the direct POST
// with the tunnelled fall-back, whose keyed link works on `threads`).
ApiAccess default_api_access(vqz_common::transport::TlsMemory& tls,
                             vqz_common::transport::StreamThreads* threads);

// POSTs with "Authorization: Bearer <token>", but only to an https:// address: the token must
// never travel over a link that is not encrypted.
base::Result<std::string> post_with_bearer(const ApiAccess& api, const std::string& url,
                                           const std::string& body, std::string_view token);

DeployResult deploy_device(std::string_view token, const std::optional<std::string>& requested_id,
                           core_main::ServiceLink& link, const ApiAccess& api,
                           const std::vector<uint8_t>& public_key,
                           const std::vector<uint8_t>& machine_uuid);

// The text after the first `name` in `args`, when `name` stands below `limit`.
std::optional<std::string> argument_value(const std::vector<std::string>& args, size_t limit,
                                          std::string_view name);
std::optional<std::string> id_argument(const std::vector<std::string>& args, size_t limit);
std::optional<size_t> token_argument_position(const std::vector<std::string>& args);
std::string base64_of_bytes(const std::vector<uint8_t>& bytes);

struct CommandContext {
  core_main::ServiceLink& link;
  const ApiAccess& api;
  std::ostream& out;
  std::function<bool()> privileged;  // installed location and root
};

// "--deploy": prints one line and returns the exit status (0, 1, 3, 5 or 6).
int run_deploy_command(const std::vector<std::string>& args, CommandContext& ctx);
// "--assign": prints its answer; always status 0.
void run_assign_command(const std::vector<std::string>& args, CommandContext& ctx);

}  // namespace libquorvane::core_main
