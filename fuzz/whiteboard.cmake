# Whiteboard frames from the server's client, as the overlay reads them: any frame decoded, each
# event applied to the overlay's scene, which is then painted with its label font.
pelvantor_fuzz(fuzz_whiteboard_frames ${CMAKE_CURRENT_SOURCE_DIR}/whiteboard_frames_fuzz.cpp
               whiteboard_linux ipc_data)
