# The X server's RandR monitor replies, and the geometry checks of frame conversion.
pelvantor_fuzz(fuzz_x11_randr ${CMAKE_CURRENT_SOURCE_DIR}/x11_randr_fuzz.cpp pixora_common)
pelvantor_fuzz(fuzz_capture_sizes ${CMAKE_CURRENT_SOURCE_DIR}/capture_sizes_fuzz.cpp pixora_common)
# The text of xrandr --query that the resolution helpers walk.
pelvantor_fuzz(fuzz_xrandr_modes ${CMAKE_CURRENT_SOURCE_DIR}/xrandr_modes_fuzz.cpp platform_linux)
# loginctl's session list and answers, and a process's environment and command line.
pelvantor_fuzz(fuzz_login_sessions ${CMAKE_CURRENT_SOURCE_DIR}/login_sessions_fuzz.cpp
               platform_linux base_platform_linux)
