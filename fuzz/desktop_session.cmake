# The output of w and of the X socket listing, and loginctl's Display answer, through the
# desktop session refresh.
pelvantor_fuzz(fuzz_desktop_session ${CMAKE_CURRENT_SOURCE_DIR}/desktop_session_fuzz.cpp
               platform_linux base_platform_linux)
