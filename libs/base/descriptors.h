#pragma once

#include <sys/types.h>

#include <cstddef>

// A look at the process's descriptor table before handing work to a library that aborts the
// process when it cannot open a descriptor (GLib does): tell whether `count` more can be opened.
// And a write to a pipe whose reader may be gone.

namespace base {

// Opens up to `count` descriptors and closes them again; true when all of them could be opened.
bool spare_descriptors(int count);

// ::write(2) to a pipe (or a socket) whose reading end may be closed: a write that meets a
// closed end fails with EPIPE, as it would with SIGPIPE ignored, and raises no signal that
// would end the process. SIGPIPE is held back in the calling thread for the call only; one
// that was already pending stays pending. Returns what ::write returns, with its errno.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size);

}  // namespace base
