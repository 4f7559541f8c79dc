# The dialled ID and the port-forward target of a peer's login. The login-road utilities are
# built into the target on their own, without the rest of the connection library.
pelvantor_fuzz(fuzz_login_path ${CMAKE_CURRENT_SOURCE_DIR}/login_path_fuzz.cpp base base_proto
               vqz_common_config vqz_common_log Boost::boost PkgConfig::RE2)
target_sources(fuzz_login_path PRIVATE ${PROJECT_SOURCE_DIR}/src/server/connection/login_path.cpp)
