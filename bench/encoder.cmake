# Our VP8, VP9 and AV1 encoders as a y4m-to-IVF command, timed beside vpxenc and aomenc on the
# same frames by encoder_bench.sh (hyperfine).
pelvantor_bench(encoder_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/encoder_bench.cpp
                DEPS pixora_common)
