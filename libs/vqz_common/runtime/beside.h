#pragma once

// Two pieces of synchronous work at once: one on a helper thread, one on the caller's. A session
// seals a large frame while the next file block is read and compressed beside it.

#include <functional>
#include <memory>

namespace vqz_common::runtime {

inline constexpr int kMaxBesideHelpers = 8;

// The helper threads run_beside() hands work to, made when first needed (at most
// kMaxBesideHelpers) and reused. Destroyed only once no caller is inside run_beside() with them:
// then every helper is asleep, and it is woken and joined.
class BesideHelpers {
 public:
  BesideHelpers();
  ~BesideHelpers();
  BesideHelpers(const BesideHelpers&) = delete;
  BesideHelpers& operator=(const BesideHelpers&) = delete;

  class Pool;

 private:
  friend void run_beside(BesideHelpers& helpers, const std::function<void()>& work,
                         const std::function<void()>& here);
  std::unique_ptr<Pool> pool_;
};

// Runs `work` on a helper thread of `helpers` while `here` runs on the calling thread, and returns
// once both have ended. The calling thread is held the whole time, so `work` may use what that
// thread's tasks use (nothing else of theirs runs meanwhile) as long as `here` does not touch it.
// When no helper is free (kMaxBesideHelpers callers are inside run_beside already), or the helper
// has not begun `work` by the time `here` has ended, `work` runs on the calling thread after
// `here`. An exception from either is rethrown here, `here`'s first, once both have ended.
void run_beside(BesideHelpers& helpers, const std::function<void()>& work,
                const std::function<void()>& here);

}  // namespace vqz_common::runtime
