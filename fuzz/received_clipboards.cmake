# Clipboards a peer sends, written through the clipboard access code: never a crash, only well
# formed entries written, own content never read back for sending.
pelvantor_fuzz(fuzz_received_clipboards ${CMAKE_CURRENT_SOURCE_DIR}/received_clipboards_fuzz.cpp
               clipboard)
