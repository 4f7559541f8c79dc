#pragma once

// Two pieces of synchronous work at once: one on a helper thread, one on the caller's. A session
// seals a large frame while the next file block is read and compressed beside it, and writes a
// received block to its file while it receives the next one.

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
  struct Helper;

 private:
  friend class BesideTask;
  std::unique_ptr<Pool> pool_;
};

// Work handed to a helper thread now and ended later, where its result is wanted; meanwhile the
// caller does anything else (awaits the next frame, say). One piece of work at a time.
class BesideTask {
 public:
  BesideTask() = default;
  // Ends work still held (finish()), dropping its exception.
  ~BesideTask();
  BesideTask(const BesideTask&) = delete;
  BesideTask& operator=(const BesideTask&) = delete;

  // Hands `work` to a free helper of `helpers`, which must outlive this task's work; without one
  // it is kept and runs in finish(). Work still held is finished first.
  void start(BesideHelpers& helpers, std::function<void()> work);
  // Whether work was started and has not been finished.
  bool pending() const { return work_ != nullptr; }
  // Ends the work: waits for the helper while it runs it; work it has not begun (it found no
  // core since it was handed over) runs here instead, so a caller never waits for a core the
  // helper cannot get. Its exception is rethrown here. Nothing pending: returns at once.
  void finish();

 private:
  friend void run_beside(BesideHelpers& helpers, const std::function<void()>& work,
                         const std::function<void()>& here);
  // start() with work the caller keeps alive until finish().
  void start_kept(BesideHelpers& helpers, const std::function<void()>& work);

  BesideHelpers::Pool* pool_ = nullptr;
  BesideHelpers::Helper* helper_ = nullptr;
  const std::function<void()>* work_ = nullptr;
  std::function<void()> owned_;
};

// Runs `work` on a helper thread of `helpers` while `here` runs on the calling thread, and returns
// once both have ended. The calling thread is held the whole time, so `work` may use what that
// thread's tasks use (nothing else of theirs runs meanwhile) as long as `here` does not touch it.
// When no helper is free (kMaxBesideHelpers callers are inside run_beside already), or the helper
// has not begun `work` by the time `here` has ended, `work` runs on the calling thread after
// `here` (a BesideTask finished after `here`). An exception from either is rethrown here, `here`'s
// first, once both have ended.
void run_beside(BesideHelpers& helpers, const std::function<void()>& work,
                const std::function<void()>& here);

}  // namespace vqz_common::runtime
