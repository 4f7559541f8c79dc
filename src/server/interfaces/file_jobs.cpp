#include "src/server/interfaces/file_jobs.h"

#include "src/server/interfaces/not_built.h"

namespace libquorvane::server::interfaces {
void NotBuiltFileView::begin_file_transfer_entry(
    std::int32_t, std::int32_t, FileDirection, const std::string&,
    const std::vector<std::pair<std::string, std::uint64_t>>&) {
  log_not_built_once("File view");
}

void NotBuiltFileView::update_file_transfer_progress(std::int32_t, std::int32_t, std::int32_t,
                                                     std::uint64_t) {
  log_not_built_once("File view");
}

void NotBuiltFileView::finish_file_transfer_entry(std::int32_t, std::int32_t, const FileEntryEnd&) {
  log_not_built_once("File view");
}

}  // namespace libquorvane::server::interfaces
