# A peer asking for hundreds of recursive listings or folder sends at once and reading nothing:
# the process's memory above idle while it holds and after it left, and the TestDelay echo of a
# session beside it meanwhile (a measurement run by hand; --mode=listings or sends, --count,
# --path and --hold, see the source).
pelvantor_bench(file_listing_flood_bench
                SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_listing_flood_bench.cpp
                DEPS main_wiring server_connection server_interfaces server_interfaces_test_support
                     vqz_common_transport PkgConfig::SODIUM)
