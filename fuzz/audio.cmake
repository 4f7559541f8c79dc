# Sound from a peer or the capture channel: Opus packets of any bytes into the playback, and raw
# capture frames of any length through the audio service's gate and encoder.
pelvantor_fuzz(fuzz_audio_frames ${CMAKE_CURRENT_SOURCE_DIR}/audio_frames_fuzz.cpp
               audio server_audio_service)
