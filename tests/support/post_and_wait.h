#pragma once

// Runs a function on an executor the code under test owns (a strand whose objects have no lock)
// and waits on the calling thread until it has run. Header only.

#include <boost/asio/post.hpp>
#include <future>

namespace test_support {

// Posts `f` to `executor` and returns once it has run there.
template <class Executor, class F>
void post_and_wait(const Executor& executor, F&& f) {
  std::promise<void> done;
  boost::asio::post(executor, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace test_support
