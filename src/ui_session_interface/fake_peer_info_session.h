#pragma once

// Recording session for the peer-information handling: one line per request, in order ("call
// <name> <args as JSON>", "msgbox <type>|<title>|<text>|<link>", "set_display <x> <y> <w> <h>",
// "update_pi <username>", "send <the message's debug form>", ...). Page arguments that are not
// UTF-8 fail the test: a page takes only text.

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "libs/base/proto/debug_form.h"
#include "src/ui_session_interface/peer_info.h"

namespace libquorvane::ui_session_interface {

class FakePeerInfoSession final : public PeerInfoSession, public base::testing::CallLog {
 public:
  void call(std::string_view name, const nlohmann::json& args) override {
    record("call " + std::string(name) + " " +
           args.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  }
  void msgbox(std::string_view type, std::string_view title, std::string_view text,
              std::string_view link) override {
    record(fmt::format("msgbox {}|{}|{}|{}", type, title, text, link));
  }
  void set_display(const vqz::DisplayInfo& d) override {
    record(fmt::format("set_display {} {} {} {}", d.x, d.y, d.width, d.height));
  }
  void update_pi(const vqz::PeerInfo& info) override { record("update_pi " + info.username); }
  void send_message(vqz::Message msg) override {
    record(fmt::format("send {}", msg));
    std::lock_guard lock(sent_mutex_);
    sent_.push_back(std::move(msg));
  }
  void set_last_display_change(const client::LastDisplayChange& change) override {
    record(fmt::format("last_display_change {} {} {} {}", change.time.time_since_epoch().count(),
                       change.display, change.width, change.height));
  }
  void clear_note() override { record("clear_note"); }
  void input_os_password(std::string password, bool activate) override {
    record(fmt::format("input_os_password {} {}", password, activate));
  }
  void send_activation_input() override { record("send_activation_input"); }
  void select_windows_session(std::string sid) override { record("select_windows_session " + sid); }
  // A line of the test's own among the requests (a thread start, say).
  void note(std::string line) { record(std::move(line)); }
  // The messages sent so far, taken out.
  std::vector<vqz::Message> take_sent() {
    std::lock_guard lock(sent_mutex_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex sent_mutex_;
  std::vector<vqz::Message> sent_;
};

}  // namespace libquorvane::ui_session_interface
