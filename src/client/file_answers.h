#pragma once

// The peer's answers to the file jobs: folder listings, data blocks, errors, completions and
// digests (FileResponse), and its confirmations while this side uploads (FileAction
// send_confirm). Each is matched to a job by its id.

#include <boost/asio/awaitable.hpp>

#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "src/client/file_jobs.h"
#include "src/client/io_loop.h"

namespace libquorvane::client {

// Both always return true: a job's failure ends that job, never the session.
boost::asio::awaitable<bool> handle_file_response(SessionLoop& loop, FileJobs& jobs,
                                                  vqz::FileResponse response,
                                                  vqz_common::transport::FramedStream& peer);
boost::asio::awaitable<bool> handle_file_action(SessionLoop& loop, FileJobs& jobs,
                                                vqz::FileAction action,
                                                vqz_common::transport::FramedStream& peer);

}  // namespace libquorvane::client
