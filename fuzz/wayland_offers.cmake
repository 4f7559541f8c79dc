# What other programs offer on a Wayland clipboard: their lists of types and their bytes, through
# the type choice, the entry checks and the offer of what is written back.
pelvantor_fuzz(fuzz_wayland_offers ${CMAKE_CURRENT_SOURCE_DIR}/wayland_offers_fuzz.cpp clipboard)
