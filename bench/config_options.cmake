pelvantor_bench(config_options_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_options_bench.cpp
                DEPS vqz_common_config)
