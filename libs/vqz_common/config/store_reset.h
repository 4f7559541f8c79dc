#pragma once

namespace vqz_common::config {

// Tests only. The state of a fresh process: every process-wide record and cache of the store
// forgotten (the files are read again on the next access), every settings map empty, the
// application name back to its default.
void reset_store_for_test();

// Tests only. The same process started again: records and caches forgotten, the settings maps
// and the application name kept.
void reload_store_for_test();

}  // namespace vqz_common::config
