#pragma once

// The request functions of the other processes on the main channel. Every exchange is one fresh
// connection: connect within T, one value out, at most one reply within T, connection dropped.
// None of them writes a log line; the result kinds say what the caller gets.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "libs/base/result.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_settings.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_handler_services.h"

namespace libquorvane::ipc {

using vqz_common::config::Socks5Server;
using OptionMap = vqz_common::config::StringMap;

// ---- options, items, NAT type, proxy with the WebSocket switch ----

// The server's option map (adopted locally), else the local one.
asio::awaitable<OptionMap> get_options_async();
OptionMap get_options_blocking();
// Pushes the whole map; an unreachable server still gets it stored locally. When the change
// flips the direct mode, `rendezvous` of this process starts its NAT test again.
asio::awaitable<base::Result<void>> set_options_async(
    OptionMap options, RendezvousControl& rendezvous = neutral_rendezvous_control());
base::Result<void> set_options_blocking(
    OptionMap options, RendezvousControl& rendezvous = neutral_rendezvous_control());
// The one-option setter: all options, then the key inserted (an empty value removes it), pushed.
void set_option_via_server(const std::string& key, const std::string& value,
                           RendezvousControl& rendezvous = neutral_rendezvous_control());
// The running server's option map alone, for the one-shot commands: nothing is read from or
// stored in this process's configuration; without a server, or when it does not send its
// options, the error says why.
asio::awaitable<base::Result<OptionMap>> get_server_options_async();
base::Result<OptionMap> get_server_options_blocking();
// The same change made in the running server alone, for the one-shot commands: its options are
// fetched, the key inserted (an empty value removes it) and the map sent back on one connection.
// Nothing is read from or stored in this process's configuration; without a server, or when it
// does not send its options, the error says why and nothing changes anywhere.
asio::awaitable<base::Result<void>> set_server_option_async(std::string key, std::string value);
base::Result<void> set_server_option_blocking(const std::string& key, const std::string& value);

// A value, nothing (another answer), or the error of the exchange.
asio::awaitable<base::Result<std::optional<std::string>>> get_config_async(
    std::string name, std::uint64_t timeout_ms);
base::Result<std::optional<std::string>> get_config_blocking(const std::string& name);

asio::awaitable<std::int32_t> get_nat_type_async(std::uint64_t timeout_ms);
asio::awaitable<std::pair<std::optional<Socks5Server>, std::string>> get_socks_ws_async();

// Asks the server to test the rendezvous servers (the fallback in this process when it cannot
// be asked is the caller's: see common's refresh_rendezvous_server).
asio::awaitable<base::Result<void>> request_rendezvous_test();

// ---- single items, proxy settings, deployment notice ----

asio::awaitable<base::Result<void>> send_config_value(IpcConnection& connection, std::string name,
                                                      std::optional<std::string> value);
asio::awaitable<base::Result<void>> set_config_async(std::string name, std::string value);
base::Result<void> set_config_blocking(const std::string& name, const std::string& value);

asio::awaitable<std::optional<Socks5Server>> get_socks_async();
std::optional<Socks5Server> get_socks_blocking();
// The proxy stored here, then pushed; a flip of the direct mode restarts the NAT test as above.
asio::awaitable<base::Result<void>> set_socks_async(
    Socks5Server settings, RendezvousControl& rendezvous = neutral_rendezvous_control());
base::Result<void> set_socks_blocking(std::string proxy, std::string username, std::string password,
                                      RendezvousControl& rendezvous = neutral_rendezvous_control());

asio::awaitable<base::Result<void>> notify_deployed_async();
base::Result<void> notify_deployed_blocking();

// This device's ID as the server knows it. With a non-empty answer the server's salt is stored
// here too (when it sends one), and an ID that differs from the local one is stored and its key
// marked unconfirmed. Without an answer, or with an empty one, the local ID.
asio::awaitable<std::string> get_id_via_ipc_async();
std::string get_id_via_ipc();

// Answers of the windows and the entry built on get_config_blocking.
bool hide_cm_from_server();
std::string fingerprint_from_server();

// ---- permanent password ----

// True when the server changed it (and its stored form was copied here), false when refused.
asio::awaitable<base::Result<bool>> set_permanent_password_async(std::string password);
base::Result<bool> set_permanent_password_blocking(const std::string& password);
// "--password": "Done!" or the error text, printed by the caller.
base::Result<void> set_permanent_password_cli(const std::string& password);
// Copies the server's stored form of the permanent password into this process.
base::Result<void> sync_permanent_password_storage();
// Splits "storage\nsalt" at the first line feed.
base::Result<std::pair<std::string, std::string>> split_storage_and_salt(
    const std::string& payload);

// ---- terminal sessions ----

// The candidate uids whose main channels are asked, in order.
std::vector<std::uint32_t> terminal_count_candidates(std::uint32_t euid,
                                                     std::optional<std::uint32_t> active_uid);
// The count of the terminal sessions of the server this user (for root: first the active desktop
// user that `desktop` names, then root) talks to.
asio::awaitable<base::Result<std::uint64_t>> get_terminal_session_count_async(
    DesktopSessionSource& desktop);
base::Result<std::uint64_t> get_terminal_session_count_blocking(DesktopSessionSource& desktop);

}  // namespace libquorvane::ipc
