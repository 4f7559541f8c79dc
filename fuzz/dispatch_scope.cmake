# Any message bytes in any kind of authorised session through the scope test and the
# dispatcher: an out-of-scope message reaches no handler.
pelvantor_fuzz(fuzz_dispatch_scope ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_scope_fuzz.cpp
               server_connection)
