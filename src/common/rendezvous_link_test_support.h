#pragma once

// Shared by the tests of the rendezvous helpers: running a coroutine to its end and catching
// log records.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::testing {

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

using vqz_common::log::LogCapture;

}  // namespace libquorvane::testing
