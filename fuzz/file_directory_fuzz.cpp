// The connection manager answers a delegated read or a recursive listing with the bytes of a
// FileDirectory, and sends file blocks that may be compressed. The input is such bytes, as large
// as a manager may send: they go through the read-job results as a job's first answer, as a
// listing and as a compressed block. A parsed listing keeps the job's id and the job stays
// known; bytes that do not parse end the job; nothing crashes.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/server/connection/read_results.h"
#include "src/server/interfaces/fake_file_jobs.h"

namespace {

namespace conn = libquorvane::server::connection;
namespace ipc = libquorvane::ipc;
namespace data = ipc::data;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::vector<std::uint8_t> input(bytes, bytes + size);
  conn::FileState state;
  libquorvane::server::interfaces::FakeFileView view;
  state.cm_read_job_ids = {5};
  state.listing_ids = {6};

  auto init = conn::apply_read_result(state, view, 1,
                                      ipc::Data{data::ReadJobInitResult{5, 0, false, 1, input}});
  if (!init.to_peer || !init.to_peer->has_file_response()) std::abort();
  const auto& response = init.to_peer->file_response();
  if (response.has_dir()) {
    if (response.dir().id != 5 || !state.cm_read_job_ids.contains(5) || !init.audit) std::abort();
  } else if (!response.has_error() || response.error().error != "internal error" ||
             state.cm_read_job_ids.contains(5)) {
    std::abort();
  }

  auto listing =
      conn::apply_read_result(state, view, 1, ipc::Data{data::AllFilesResult{6, 1, "/p", input}});
  if (!listing.to_peer || !state.listing_ids.empty()) std::abort();

  state.cm_read_job_ids = {7};
  auto block = conn::apply_read_result(state, view, 1,
                                       ipc::Data{data::FileBlockFromCM{7, 0, {input}, true, 1}});
  if (!block.to_peer || block.to_peer->file_response().block().data.size() != size) std::abort();
  return 0;
}
