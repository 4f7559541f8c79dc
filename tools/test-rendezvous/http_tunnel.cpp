// The ID server performing an API request that came inside the rendezvous link.
//
//   --http-tunnel=answer   an HttpProxyResponse with the endpoint's status and body (default)
//   --http-tunnel=error    an HttpProxyResponse whose error says the server could not perform it
//   --http-tunnel=other    a RegisterPeerResponse instead
//   --http-tunnel=close    the link closes without an answer
//
// Each request is reported as "event http-proxy <secured|plain> <method> <path> auth=<yes|no>
// type=<content type> body=<body>".

#include <memory>

#include "tools/test-rendezvous/http_endpoints.h"
#include "tools/test-rendezvous/rendezvous_handlers.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;

class HttpTunnelOptions final : public Service {
 public:
  std::string_view name() const override { return "http-tunnel"; }
  base::Result<void> start(ServerContext& ctx) override {
    auto mode = ctx.options().get_choice("http-tunnel", {"answer", "error", "other", "close"});
    if (!mode) return std::unexpected(mode.error());
    ctx.shared()["http-tunnel"] = *mode;
    return {};
  }
};

TEST_RENDEZVOUS_SERVICE("http-tunnel", 5, [] { return std::make_unique<HttpTunnelOptions>(); });

asio::awaitable<void> on_http_proxy_request(RendezvousConnection& c,
                                            const vqz::RendezvousMessage& msg) {
  const auto& request = msg.http_proxy_request();
  HttpExchange exchange;
  exchange.method = request.method;
  exchange.target = request.path;
  for (const auto& h : request.headers) {
    std::string name = h.name;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    exchange.headers[name] = h.value;
  }
  exchange.body =
      std::string(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  c.ctx->event(std::string("http-proxy ") + (c.secured ? "secured " : "plain ") +
               describe(exchange));
  c.close_after_handler = true;
  const std::string mode = c.ctx->shared()["http-tunnel"];
  if (mode == "close") co_return;
  vqz::RendezvousMessage answer;
  if (mode == "other") {
    answer.mut_register_peer_response().request_pk = true;
  } else if (mode == "error") {
    answer.mut_http_proxy_response().error = "upstream request failed";
  } else {
    HttpReply reply = route(exchange, http_settings());
    auto& response = answer.mut_http_proxy_response();
    response.status = reply.status;
    response.body = base::proto::Bytes(std::string_view(reply.body));
  }
  (void)co_await c.send(answer);
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kHttpProxyRequest,
                        on_http_proxy_request);

}  // namespace
}  // namespace test_rendezvous
