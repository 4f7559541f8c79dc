#pragma once

// The installation's download: the package the signed version document names, streamed to a
// file made new for it, hashed as it arrives and checked against the document's size and
// digest before anything else touches it.

#include <filesystem>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "src/internal_relay/update_check.h"

namespace libquorvane::internal_relay {

// Replaces the status text under the state's mutex.
void set_update_status(UpdateState& state, std::string text);

// A new folder "pelvantor-update-<pid>-XXXXXX" (random suffix, mode 0700) in the temporary
// folder of `paths`; the operating system's error text when it cannot be made.
base::Result<std::filesystem::path> make_update_temp_dir(const UpdatePaths& paths = {});

// Downloads `info`'s package into `target`, which must not exist yet (it is created 0600, no
// link followed). Stops at the first byte beyond the announced size; the status shows the whole
// percentage, rewritten only when it changes. The target stays in place on failure: the caller
// removes it or its folder.
base::Result<void> download_update_file(const UpdateInfo& info, const std::filesystem::path& target,
                                        UpdateState& state, const UpdateDeps& deps);

}  // namespace libquorvane::internal_relay
