#include "src/common/transfer_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/base/fs/transfer_job.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::common {
namespace {

using vqz_common::log::LogCapture;
namespace bfs = base::fs;

TEST(TransferLog, EveryEngineLineReachesTheLogAtItsLevel) {
  auto& capture = LogCapture::get();
  install_transfer_log();
  (void)capture.take();
  bfs::log_line(bfs::LogLevel::kDebug, "listing /srv");
  bfs::log_line(bfs::LogLevel::kInfo, "new read File: /srv/a");
  bfs::log_line(bfs::LogLevel::kWarn, "slow disk");
  bfs::log_line(bfs::LogLevel::kError, "Failed to finish download 7: gone");
  // Installing it again (a second side in the same process) changes nothing.
  install_transfer_log();
  bfs::log_line(bfs::LogLevel::kInfo, "once");
  EXPECT_EQ(capture.take_with_levels(),
            (std::vector<std::string>{"debug listing /srv", "info new read File: /srv/a",
                                      "warning slow disk",
                                      "error Failed to finish download 7: gone", "info once"}));
}

}  // namespace
}  // namespace libquorvane::common
