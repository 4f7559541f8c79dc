#include "src/server/service/input_records.h"

namespace libquorvane::server::service {

CursorPositionRecord& latest_cursor_position() {
  static CursorPositionRecord record;
  return record;
}

PeerInputRecord& latest_peer_input() {
  static PeerInputRecord record;
  return record;
}

}  // namespace libquorvane::server::service
