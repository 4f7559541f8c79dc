/*
 * Keeps block_on's nesting count per thread and turns escaped exceptions into text.
 */
#include "libs/vqz_common/runtime/block_on.h"

namespace vqz_common::runtime {

int& detail::block_on_depth() {
  thread_local int depth = 0;
  return depth;
}

std::string detail::exception_text(const std::exception_ptr& failure) {
  try {
    // `failure` must not be null: rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vqz_common::runtime
