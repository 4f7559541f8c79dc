#pragma once

// Shared by the tests of the rendezvous helpers: running a coroutine to its end and catching
// log records.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/run_task.h"

namespace libquorvane::testing {

// `task` run to its end on a loop of its own.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  return test_support::run(std::move(task));
}

using vqz_common::log::LogCapture;

}  // namespace libquorvane::testing
