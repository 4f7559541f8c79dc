#pragma once

// The hand-offs of the login handling and the dispatcher: notices for the connection-manager
// window, the peer's input for the input service and automation requests for the worker.

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/message.pb.h"
#include "src/ipc/data/data.h"
#include "src/server/connection/connection.h"
#include "src/server/interfaces/input.h"

namespace libquorvane::server::connection {

// The `Login` notice built from the connection record.
ipc::Data cm_login_notice(const Connection& conn, std::string peer_id, std::string name,
                          bool authorized);
// Queues it on the connection-manager channel.
void send_cm_login(Connection& conn, std::string peer_id, std::string name, bool authorized);
// Queues a value holding one text and one flag byte (a `FileTransferLog` whose action is the
// text and whose payload is the flag in decimal).
void send_cm_text_flag(const DataSender& to_cm_tx, std::string text, std::uint8_t flag);

// The peer's mouse and key input, queued for the input thread (dropped once it is gone) through
// the connection's writer or a sender. Built in its place in the queue: the event is copied once
// on its way there.
template <class Queue>
void queue_mouse_input(Queue& input, const vqz::MouseEvent& event, std::int32_t conn_id,
                       interfaces::PeerName peer_name, std::uint32_t conn_value, bool input_allowed,
                       bool show_pointer) {
  input.emplace(std::in_place_type<interfaces::MouseInput>, event, conn_id, std::move(peer_name),
                conn_value, input_allowed, show_pointer);
}
template <class Queue, class Event>
void queue_key_input(Queue& input, Event&& event, bool press) {
  input.emplace(std::in_place_type<interfaces::KeyInput>, std::forward<Event>(event), press);
}

// The context the automation worker gets with a request of this connection.
interfaces::AutomationContext automation_context(const Connection& conn);
// Hands the request to the worker (dropped when the connection has no automation handle).
void forward_automation_request(Connection& conn, const vqz::UiAutomationRequest& request);
// The refusal of a request outside the session's scope, answered by the worker's road without
// reading it (dropped when the connection has no automation handle).
void refuse_automation_request(Connection& conn, const vqz::UiAutomationRequest& request);

}  // namespace libquorvane::server::connection
