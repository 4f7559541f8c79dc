#include "src/server/connection/input_rules.h"

namespace libquorvane::server::connection {

void handle_mouse_event(Connection& conn, const vqz::MouseEvent& event) {
  (void)conn;
  (void)event;
}

void handle_key_event(Connection& conn, const vqz::KeyEvent& event) {
  (void)conn;
  (void)event;
}

void handle_pointer_event(Connection& conn, const vqz::PointerDeviceEvent& event) {
  (void)conn;
  (void)event;
}

void release_held_keys(Connection& conn) { (void)conn; }

void release_all_held_keys() {}

void queue_pointer_input(const ports::InputSender& input, const vqz::PointerDeviceEvent& event,
                         std::int32_t conn_id) {
  input.send(ports::PointerInput{event, conn_id});
}

}  // namespace libquorvane::server::connection
