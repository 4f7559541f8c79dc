#pragma once

// Two pieces of synchronous work at once: one on a helper thread, one on the caller's. A session
// seals a large frame while the next file block is read and compressed beside it, and writes a
// received block to its file while it receives the next one.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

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
  friend class BesideQueue;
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

// Pieces of work run one at a time in the order given, on a helper thread while the caller goes
// on (a download writes the blocks it has received while it receives the next ones). At most
// `capacity` wait: a caller that finds the queue full runs the oldest itself whenever the helper
// is not running one (it has found no core), so on a machine without a free core the caller does
// the work itself as if there were no helper, never waiting for the helper to be scheduled.
// The helper is woken once a quarter of `capacity` waits; fewer left at finish() run there.
// Without a helper to be had, every piece runs on the caller's thread as it is given.
class BesideQueue {
 public:
  explicit BesideQueue(std::size_t capacity);
  // Ends the pieces still held (finish()), dropping their exception.
  ~BesideQueue();
  BesideQueue(const BesideQueue&) = delete;
  BesideQueue& operator=(const BesideQueue&) = delete;

  // Queues `work` for a helper of `helpers`, which must outlive this queue. A piece that threw
  // ends the run: the pieces queued after it are dropped, and so is `work` until finish().
  void push(BesideHelpers& helpers, std::function<void()> work);
  // Ends the first `count` pieces given to this queue since it was made, as finish() does (here
  // when the helper has not begun them, else waiting for it), and leaves the later ones queued.
  // Their exceptions wait for finish(); a piece dropped after one counts as ended.
  void finish_through(std::uint64_t count);
  // Whether a piece was given and finish() has not been called since.
  bool pending() const;
  // Ends every piece given: runs here those the helper has not begun, in their order, and waits
  // for the one it runs. The first exception of the run is rethrown here. The helper goes back
  // to `helpers` for other callers; the next piece takes one again.
  void finish();

 private:
  void run_front(std::unique_lock<std::mutex>& lock);
  void let_helper_go(std::unique_lock<std::mutex>& lock);
  void serve();

  const std::size_t capacity_;
  const std::size_t wake_at_;  // the helper is woken once this many pieces wait
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a piece came or ended, or the queue goes
  std::deque<std::function<void()>> pieces_;
  bool running_ = false;  // a piece is being run, by the helper or by a caller
  bool given_ = false;    // pieces given since the last finish()
  bool stop_ = false;
  std::uint64_t given_count_ = 0;  // pieces given since the queue was made
  std::uint64_t ended_ = 0;        // of those, the ones run or dropped
  std::exception_ptr error_;
  BesideHelpers::Pool* pool_ = nullptr;
  BesideHelpers::Helper* helper_ = nullptr;
  const std::function<void()> serve_ = [this] { serve(); };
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
