#pragma once

// The pieces test-rendezvous is made of. Every service (the ID server's TCP side, the STUN
// responder, the punch peer, the HTTP endpoints, later registration and relay) implements
// Service and registers a factory with TEST_RENDEZVOUS_SERVICE in its own .cpp file, so adding
// one never touches main.cpp.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace test_rendezvous {

// "--name=value" and "--name" (value "") arguments. Services take the ones they understand;
// whatever nobody took is reported as an unknown argument.
class Options {
 public:
  static base::Result<Options> parse(const std::vector<std::string>& args);

  // The value of --name, or `fallback` when absent. Marks the argument as understood.
  std::string get(std::string_view name, std::string_view fallback = "");
  bool has(std::string_view name);
  // A whole number in [min, max]; a malformed value is an error naming the argument.
  base::Result<std::int64_t> get_int(std::string_view name, std::int64_t fallback, std::int64_t min,
                                     std::int64_t max);
  // One of `choices` (the first is the default).
  base::Result<std::string> get_choice(std::string_view name,
                                       const std::vector<std::string>& choices);

  std::vector<std::string> unused() const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::set<std::string, std::less<>> used_;
};

// The long-term signing key of this test ID server (Ed25519), fixed per run.
struct ServerKeys {
  std::vector<std::uint8_t> public_key;  // 32 bytes
  std::vector<std::uint8_t> secret_key;  // 64 bytes
  std::string public_key_base64() const;
};

// What every service gets: the run's event loop, its arguments, its key and the report channel.
class ServerContext {
 public:
  ServerContext(boost::asio::io_context& io, Options& options, ServerKeys keys)
      : io_(io), options_(options), keys_(std::move(keys)) {}

  boost::asio::io_context& io() { return io_; }
  Options& options() { return options_; }
  const ServerKeys& keys() const { return keys_; }

  // One line on standard output, for the test that started us: "event <what>". Lines are
  // written whole and flushed at once; tests wait for them.
  void event(std::string_view line);
  // "port <name> <number>", before "ready" is printed.
  void announce_port(std::string_view name, std::uint16_t port);
  void print_line(std::string_view line);

  // Values services share with each other (the TCP port the NAT test's second port derives
  // from, for instance).
  std::map<std::string, std::string>& shared() { return shared_; }

 private:
  boost::asio::io_context& io_;
  Options& options_;
  ServerKeys keys_;
  std::mutex out_mutex_;
  std::map<std::string, std::string> shared_;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  // Reads its options, opens its sockets (loopback only), announces its ports and starts its
  // work on ctx.io(). An error ends the run before "ready".
  virtual base::Result<void> start(ServerContext& ctx) = 0;
  // Closes its sockets; pending work ends.
  virtual void stop() {}
};

using ServiceFactory = std::function<std::unique_ptr<Service>()>;

// Services start in the order of `order` (lower first), then by name.
struct ServiceRegistration {
  std::string name;
  int order = 100;
  ServiceFactory factory;
};

std::vector<ServiceRegistration>& service_registry();

struct ServiceRegistrar {
  ServiceRegistrar(std::string name, int order, ServiceFactory factory) {
    service_registry().push_back({std::move(name), order, std::move(factory)});
  }
};

}  // namespace test_rendezvous

#define TEST_RENDEZVOUS_CONCAT2(a, b) a##b
#define TEST_RENDEZVOUS_CONCAT(a, b) TEST_RENDEZVOUS_CONCAT2(a, b)
// TEST_RENDEZVOUS_SERVICE("name", order, [] { return std::make_unique<MyService>(); });
#define TEST_RENDEZVOUS_SERVICE(name, order, factory)                      \
  static const ::test_rendezvous::ServiceRegistrar TEST_RENDEZVOUS_CONCAT( \
      test_rendezvous_service_, __LINE__)(name, order, factory)
