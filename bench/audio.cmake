# Audio latency: a capture block from the channel to decoded PCM at a subscriber, through the
# audio service's run (gate, Opus encode, fan-out) and the playback decoder.
pelvantor_bench(audio_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_bench.cpp
                DEPS server_audio_service audio)
