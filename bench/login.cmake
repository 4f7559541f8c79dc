# Logins end to end over loopback (key exchange, the login with the permanent password, the
# LoginResponse with PeerInfo) beside key exchanges alone against the same server in one run.
pelvantor_bench(login_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/login_bench.cpp
                DEPS main_wiring server server_test_support test_rendezvous_peer PkgConfig::SODIUM)
