# What sudo or su prints into the privileged command role's pseudo-terminal: the last line and
# its classification.
pelvantor_fuzz(fuzz_sudo_output ${CMAKE_CURRENT_SOURCE_DIR}/sudo_output_fuzz.cpp
               platform_gtk_sudo base)
