# The self-update's signed version document: the signature check and the document's reading
# take any bytes the update server may send.
pelvantor_fuzz(fuzz_update_document ${CMAKE_CURRENT_SOURCE_DIR}/update_document_fuzz.cpp
               internal_relay base)
