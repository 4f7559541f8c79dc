# Camera frames (MJPEG, YUYV, NV12, RGB3) through the decoders to RGBA.
pelvantor_fuzz(fuzz_camera_frames ${CMAKE_CURRENT_SOURCE_DIR}/camera_frames_fuzz.cpp pixora_common)
