#pragma once

namespace base {

// Hands the pages that the C library's allocator keeps after large frees back to the system.
// Called where a large working set has just been freed (a video run's encoders, a file-transfer
// session's listings), so that an idle process holds what it holds live. It does nothing in the
// sanitizer builds, whose allocator replaces the C library's: glibc's trim would walk arenas that
// were never set up there.
void release_freed_memory();

}  // namespace base
