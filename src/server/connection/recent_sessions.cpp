#include "src/server/connection/recent_sessions.h"

namespace libquorvane::server::connection {
namespace {

struct Registry {
  std::mutex mutex;
  RecentSessionMap sessions;
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

LockedRecentSessions lock_recent_sessions() {
  Registry& r = registry();
  return LockedRecentSessions{std::unique_lock(r.mutex), r.sessions};
}

}  // namespace libquorvane::server::connection
