#include "src/internal_relay/host_views/fake_protocol_source.h"

namespace libquorvane::internal_relay {

void FakeProtocolSource::activity_log_touch(ActivityChangeKind kind) {
  ++marker.counter;
  marker.kind = kind;
}

}  // namespace libquorvane::internal_relay
