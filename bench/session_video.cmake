# The controlling side's video path per frame (dispatch, queue, handler thread, decoder, hand-off)
# beside the decoder alone, in one run.
pelvantor_bench(session_video_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_video_bench.cpp
                DEPS client pixora_common_test_support)
