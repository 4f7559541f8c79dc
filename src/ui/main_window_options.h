#pragma once

// What the main window's menus and dialogs read and write of the settings: the server's options
// (the status loop's cached copy, every change pushed whole to the server), this process's local
// options, the built-in and override settings fixed at start, and each peer's own options. The
// handler's table turns the answers into engine values.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/ui/main_window_handler.h"
#include "src/ui_interface/ui_options.h"
#include "src/ui_interface/ui_state.h"

namespace libquorvane::ui {

// What the window knows of the machine and the running program (the platform layer answers).
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // The program runs from its installed location.
  virtual bool installed_location() = 0;
  // The custom client settings make this an outgoing-only client.
  virtual bool outgoing_only() = 0;
  // The same settings make this an installation that only accepts connections.
  virtual bool incoming_only() = 0;
};

// What a build without the platform layer answers: no to everything.
HostFacts& not_built_host_facts();

struct MainWindowOptionsDeps {
  ui_interface::UiState* state = nullptr;
  // The server side of an option change: the map pushed, "stop-service" and "audio-input".
  ui_interface::UiOptionEffects* effects = nullptr;
  HostFacts* host = &not_built_host_facts();
  // The longest test_if_valid_server waits for a name look-up; the page's thread waits, so an
  // unreachable name server must not hang the window.
  std::chrono::milliseconds lookup_limit{5000};
  // The name look-up of a host and a numeric port: "" or the resolver's error text. Empty: the
  // system's resolver. It may outlive the wait, on a thread of its own.
  using LookUp = std::function<std::string(const std::string& host, const std::string& port)>;
  LookUp look_up;
};

class CachedMainWindowOptions final : public MainWindowOptions {
 public:
  explicit CachedMainWindowOptions(MainWindowOptionsDeps deps) : deps_(std::move(deps)) {}

  std::string get_option(const std::string& key) override;
  void set_option(const std::string& key, const std::string& value) override;
  // Every cached server option, ordered by key (byte order).
  std::map<std::string, std::string> get_options() override;
  // Replaces the server options by the entries whose value is not empty; the map then goes to
  // the server.
  void set_options(std::map<std::string, std::string> options) override;
  std::string get_local_option(const std::string& key) override;
  void set_local_option(const std::string& key, const std::string& value) override;
  std::string get_builtin_option(const std::string& key) override;
  bool is_option_fixed(const std::string& key) override;
  std::string get_peer_option(const std::string& id, const std::string& name) override;
  // An empty value removes the option; the peer's file is written in every case.
  void set_peer_option(const std::string& id, const std::string& name,
                       const std::string& value) override;
  // [proxy, username, password], or empty when no proxy is set.
  std::vector<std::string> get_socks() override;
  void set_socks(const std::string& proxy, const std::string& username,
                 const std::string& password) override;
  // "" when the address can be used, else why not. No connection is made.
  std::string test_if_valid_server(const std::string& host, bool test_with_proxy) override;
  bool is_disable_ab() override;
  bool is_disable_account() override;
  bool is_disable_settings() override;
  bool is_disable_installation() override;
  bool is_custom_client() override;
  bool is_outgoing_only() override;
  bool is_incoming_only() override;

  // The address test_if_valid_server tests: a port completed by ":0" where the host has none, a
  // bare IPv6 address put in brackets.
  static std::string server_test_address(const std::string& host);

 private:
  MainWindowOptionsDeps deps_;
};

}  // namespace libquorvane::ui
