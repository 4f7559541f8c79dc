# The API server's answer to an audit post: any status and body give a verdict, never a crash.
pelvantor_fuzz(fuzz_audit_response ${CMAKE_CURRENT_SOURCE_DIR}/audit_response_fuzz.cpp
               server_connection)
