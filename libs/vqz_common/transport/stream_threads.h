#pragma once

// The threads a keyed TCP stream works with beside its caller's: one carries large writes while
// their senders seal the next frame, one reads sealed streams ahead while their receivers open
// the last frame, and the helpers that seal or open a second large frame at once. A write or a
// read costs a fraction of the sealing beside it, so one thread of each keeps up with several
// streams. The program builds one set and hands it to every stream it gives keys to.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>

#include "libs/vqz_common/runtime/beside.h"

namespace vqz_common::transport {

class StreamThreads {
 public:
  StreamThreads();
  // Only once every stream given these threads is gone, and every runtime that waited on one of
  // them (a waiting receive holds a state of the reader thread): the writes those streams left
  // are carried to their end first (bounded by their deadlines), then the threads are joined.
  ~StreamThreads();
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;

  // Each thread starts when first asked for.
  boost::asio::io_context& writer();
  boost::asio::io_context& reader();
  runtime::BesideHelpers& helpers() { return helpers_; }

 private:
  class IoThread;

  std::once_flag writer_started_, reader_started_;
  std::unique_ptr<IoThread> writer_, reader_;
  runtime::BesideHelpers helpers_;
};

}  // namespace vqz_common::transport
