#include "libs/vqz_common/config/rendezvous_servers.h"

#include <mutex>
#include <shared_mutex>

#include "libs/base/build_info.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/store_records.h"

namespace vqz_common::config {
namespace {

struct LockedText {
  mutable std::shared_mutex mutex;
  std::string text;

  std::string get() const {
    std::shared_lock lock(mutex);
    return text;
  }
};

LockedText& fixed_server() {
  static LockedText server;
  return server;
}

}  // namespace

std::string fixed_rendezvous_server() { return fixed_server().get(); }

void store_records::set_fixed_rendezvous_server(std::string server) {
  std::unique_lock lock(fixed_server().mutex);
  fixed_server().text = std::move(server);
}

// Nothing in the program names a server at run time, so there is no record to hold one.
std::string runtime_rendezvous_server() { return {}; }

const std::vector<std::string>& builtin_rendezvous_servers() {
  static const std::vector<std::string> servers{base::kPublicRendezvousServer};
  return servers;
}

std::string get_rendezvous_server() {
  std::string choice = fixed_rendezvous_server();
  if (choice.empty()) choice = get_option("custom-rendezvous-server");
  if (choice.empty()) choice = runtime_rendezvous_server();
  if (choice.empty()) {
    with_config2_read([&](const Config2& c) { choice = c.rendezvous_server; });
  }
  if (choice.empty()) {
    auto servers = get_rendezvous_servers();
    if (!servers.empty()) choice = servers.front();
  }
  if (choice.find(':') == std::string::npos) choice += ":" + std::to_string(kRendezvousPort);
  return choice;
}

std::vector<std::string> get_rendezvous_servers() {
  if (auto s = fixed_rendezvous_server(); !s.empty()) return {s};
  if (auto s = get_option("custom-rendezvous-server"); !s.empty()) return {s};
  if (auto s = runtime_rendezvous_server(); !s.empty()) return {s};
  int32_t serial = 0;
  // The raw stored serial, not the floor of 3 that get_serial reports.
  with_config2_read([&](const Config2& c) { serial = c.serial; });
  if (serial > 3) {
    std::string list = get_option("rendezvous-servers");
    std::vector<std::string> servers;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = list.find(',', start);
      std::string piece =
          list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (piece.find('.') != std::string::npos) servers.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!servers.empty()) return servers;
  }
  return builtin_rendezvous_servers();
}

}  // namespace vqz_common::config
