// The removal log of a connection takes the paths of the peer's removal requests as they come:
// any bytes, any length, in any order. The input is a list of requests:
//   kind:u8 (even: a file, odd: a folder) n:u24 path bytes
// After every folder no logged entry lies directly inside it, the log grows by at most one entry
// per request, and the parent test never crashes on what a peer may send.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input_reader.h"
#include "src/server/connection/file_requests.h"

namespace {

namespace conn = libquorvane::server::connection;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  fuzz_support::Reader in{{bytes, size}};
  conn::RemoveLog log;
  const auto now = conn::TimeSource::time_point{};
  std::int32_t id = 0;
  while (!in.empty()) {
    const bool folder = in.number(1) & 1;
    std::string path = in.text(in.number(3));
    const std::size_t before = log.files.size() + log.dirs.size();
    if (folder) {
      vqz::FileRemoveDir request;
      request.id = ++id;
      request.path = path;
      conn::remove_log_add_dir(log, request, now);
      for (const auto& entries : {log.files, log.dirs}) {
        for (const auto& [job, logged] : entries) {
          if (conn::is_parent_folder(path, logged)) std::abort();
        }
      }
    } else {
      vqz::FileRemoveFile request;
      request.id = ++id;
      request.path = path;
      conn::remove_log_add_file(log, request, now);
      if (log.files.empty() || log.files.back().second != path) std::abort();
    }
    if (log.files.size() + log.dirs.size() > before + 1) std::abort();
  }
  return 0;
}
