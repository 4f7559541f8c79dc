#include "src/server/interfaces/file_jobs.h"

#include "src/server/interfaces/not_built.h"

namespace libquorvane::server::interfaces {
namespace {

class ProgramFileView final : public FileView {
 public:
  void begin_file_transfer_entry(
      std::int32_t, std::int32_t, FileDirection, const std::string&,
      const std::vector<std::pair<std::string, std::uint64_t>>&) override {
    log_not_built_once("File view");
  }
  void update_file_transfer_progress(std::int32_t, std::int32_t, std::int32_t,
                                     std::uint64_t) override {
    log_not_built_once("File view");
  }
  void finish_file_transfer_entry(std::int32_t, std::int32_t, const FileEntryEnd&) override {
    log_not_built_once("File view");
  }
};

}  // namespace

std::shared_ptr<FileView> program_file_view() {
  static const auto view = std::make_shared<ProgramFileView>();
  return view;
}

}  // namespace libquorvane::server::interfaces
