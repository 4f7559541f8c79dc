# The remembered remote folders from a stored value, a peer's user name and a folder of any bytes.
pelvantor_fuzz(fuzz_remote_dir ${CMAKE_CURRENT_SOURCE_DIR}/remote_dir_fuzz.cpp
               ui_session_interface)
