#pragma once

namespace libquorvane::common {

// Hands the file-transfer engine's lines (libs/base/fs, which has no log of its own) to the
// program's log under the engine's target. The engine keeps one process-wide hook: the program
// installs it once at start-up, for both sides, before any transfer runs.
void install_transfer_log();

}  // namespace libquorvane::common
