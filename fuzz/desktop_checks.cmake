# The gdm configuration read for the login screen's Wayland, and pgrep's Xwayland lines.
pelvantor_fuzz(fuzz_desktop_checks ${CMAKE_CURRENT_SOURCE_DIR}/desktop_checks_fuzz.cpp
               platform_linux base_platform_linux)
