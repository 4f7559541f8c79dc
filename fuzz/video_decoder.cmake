# A received session message through the video decoder and the conversion of its picture.
pelvantor_fuzz(fuzz_video_decoder ${CMAKE_CURRENT_SOURCE_DIR}/video_decoder_fuzz.cpp pixora_common
               base_proto)
