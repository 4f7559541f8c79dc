# What other X clients put in our property for a clipboard read: TARGETS lists, texts in their
# encodings, pictures, INCR transfers in chunks, into the clipboard's values.
pelvantor_fuzz(fuzz_x11_selection_replies ${CMAKE_CURRENT_SOURCE_DIR}/x11_selection_replies_fuzz.cpp
               clipboard)
