# Resume records, and sequences of file lists, answers, digests and blocks into the block writer.
pelvantor_fuzz(fuzz_file_download ${CMAKE_CURRENT_SOURCE_DIR}/file_download_fuzz.cpp base_fs_download)
