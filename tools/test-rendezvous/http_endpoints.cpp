#include "tools/test-rendezvous/http_endpoints.h"

#include <nlohmann/json.hpp>

namespace test_rendezvous {

namespace {

std::string header(const HttpExchange& exchange, const std::string& name) {
  auto it = exchange.headers.find(name);
  return it == exchange.headers.end() ? std::string() : it->second;
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

HttpReply route(const HttpExchange& exchange, const HttpSettings& settings) {
  const std::string path = path_of(exchange.target);
  if (exchange.method != "POST") return {405, "method not allowed"};
  if (path == "/version/latest") {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    if (!settings.release_url.empty()) answer["url"] = settings.release_url;
    return {settings.version_status, answer.dump()};
  }
  if (!path.starts_with("/api/")) return {404, "not found"};
  HttpReply reply;
  if (path == "/api/heartbeat") {
    reply = {200, R"({"modified_at":0})"};
  } else if (path == "/api/devices/deploy" || path == "/api/devices/cli") {
    if (header(exchange, "authorization") != "Bearer " + settings.token) {
      reply = {401, R"({"error":"unauthorized"})"};
    } else if (path == "/api/devices/deploy") {
      reply = {200, nlohmann::json{{"result", settings.deploy_result}}.dump()};
    } else {
      reply = {200, R"({"result":"OK"})"};
    }
  } else {
    reply = {404, R"({"error":"no such endpoint"})"};
  }
  return reply;
}

std::string describe(const HttpExchange& exchange) {
  std::string auth = exchange.headers.contains("authorization") ? "yes" : "no";
  auto type = exchange.headers.find("content-type");
  return exchange.method + " " + exchange.target + " auth=" + auth +
         " type=" + (type == exchange.headers.end() ? "-" : type->second) +
         " body=" + exchange.body;
}

}  // namespace test_rendezvous
