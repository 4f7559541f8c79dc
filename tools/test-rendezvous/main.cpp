// test-rendezvous: the ID server's, STUN server's and punch peer's side of the protocol, for
// tests and the local demo. Loopback only. It ends by itself after --max-seconds (default 60),
// when its standard input reaches end of file (unless --no-stdin), or on SIGTERM/SIGINT.
//
// Standard output, one line each: "key <base64 public key>", "port <service> <number>" for
// every socket it listens on, then "ready"; afterwards "event ..." lines report what the peers
// did. Errors go to standard error, with exit status 2 for a bad argument.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/sodium_ready.h"
#include "tools/test-rendezvous/service.h"

namespace asio = boost::asio;
using test_rendezvous::Options;
using test_rendezvous::ServerContext;
using test_rendezvous::ServerKeys;

namespace {

// A fresh key pair, or the one of --key-seed (standard Base64 of 32 bytes), so that a test can
// know the key beforehand.
base::Result<ServerKeys> make_keys(Options& options) {
  ServerKeys keys;
  keys.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  keys.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  if (!options.has("key-seed")) {
    crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
    return keys;
  }
  const std::string text = options.get("key-seed");
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(seed, sizeof seed, text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != sizeof seed) {
    return base::make_error("--key-seed wants the Base64 text of 32 bytes");
  }
  crypto_sign_seed_keypair(keys.public_key.data(), keys.secret_key.data(), seed);
  sodium_memzero(seed, sizeof seed);
  return keys;
}

int fail(const std::string& text, int status) {
  std::fprintf(stderr, "test-rendezvous: %s\n", text.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (!base::sodium_ready()) return fail("libsodium failed to start", 1);
  auto parsed = Options::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) return fail(parsed.error().message(), 2);
  Options options = std::move(*parsed);
  auto max_seconds = options.get_int("max-seconds", 60, 1, 3600);
  if (!max_seconds) return fail(max_seconds.error().message(), 2);
  const bool watch_stdin = !options.has("no-stdin");

  auto keys = make_keys(options);
  if (!keys) return fail(keys.error().message(), 2);

  asio::io_context io;
  ServerContext ctx(io, options, std::move(*keys));

  auto registry = test_rendezvous::service_registry();
  std::stable_sort(registry.begin(), registry.end(), [](const auto& a, const auto& b) {
    return a.order != b.order ? a.order < b.order : a.name < b.name;
  });
  std::vector<std::unique_ptr<test_rendezvous::Service>> services;
  ctx.print_line("key " + ctx.keys().public_key_base64());
  for (const auto& registration : registry) {
    auto service = registration.factory();
    if (auto started = service->start(ctx); !started) {
      return fail(std::string(service->name()) + ": " + started.error().message(), 2);
    }
    services.push_back(std::move(service));
  }
  if (auto unused = options.unused(); !unused.empty()) {
    return fail("unknown argument --" + unused.front(), 2);
  }

  asio::steady_timer deadline(io, std::chrono::seconds(*max_seconds));
  deadline.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) io.stop();
  });
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  if (watch_stdin) {
    // A blocking reader: standard input may be a pipe, a file or a terminal. Detached, because a
    // read cannot be interrupted portably; the process ends around it.
    std::thread([&io] {
      char buffer[256];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      asio::post(io, [&io] { io.stop(); });
    }).detach();
  }

  ctx.print_line("ready");
  io.run();
  for (auto& service : services) service->stop();
  std::fflush(stdout);
  // The stdin reader may still be blocked; leave without running static destructors under it.
  std::_Exit(0);
}
