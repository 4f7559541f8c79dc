#pragma once

// A look at the process's descriptor table before handing work to a library that aborts the
// process when it cannot open a descriptor (GLib does): tell whether `count` more can be opened.

namespace base {

// Opens up to `count` descriptors and closes them again; true when all of them could be opened.
bool spare_descriptors(int count);

}  // namespace base
