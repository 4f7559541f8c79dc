#pragma once

// The ID server's HTTP API as far as the program's API road uses it (heartbeat, device
// deployment, the command-line assignment) and the product family's version check, answered
// from a few settings. The direct HTTP(S) listener and the tunnel inside the rendezvous link
// both answer through route().

#include <cstdint>
#include <map>
#include <string>

namespace test_rendezvous {

struct HttpExchange {
  std::string method;
  // Path plus "?" and the query.
  std::string target;
  // Header names lower-cased.
  std::map<std::string, std::string> headers;
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
};

struct HttpSettings {
  // Forced status of every API answer on the direct listener (0: the natural one).
  unsigned api_status = 0;
  // The token "/api/devices/*" expects after "Bearer ".
  std::string token = "test-token";
  // The "result" of a deployment.
  std::string deploy_result = "OK";
  // The body of "/version/latest" ("" gives an object without "url").
  std::string release_url;
  unsigned version_status = 200;
};

HttpReply route(const HttpExchange& exchange, const HttpSettings& settings);

// One line for the event report: method, target, whether a bearer token came, the content type
// and the body.
std::string describe(const HttpExchange& exchange);

}  // namespace test_rendezvous

namespace test_rendezvous {

// The settings of this run, filled by the "http" service from its options.
HttpSettings& http_settings();

}  // namespace test_rendezvous
