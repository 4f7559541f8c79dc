#include "libs/base/freed_memory.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELVANTOR_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define PELVANTOR_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace base {

void release_freed_memory() {
#ifndef PELVANTOR_SANITIZER_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace base
