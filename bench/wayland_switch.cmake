# A switch of the video service on Wayland (the capture table emptied and set up again with our
# portal and a PipeWire producer, to the first image) beside the held capturer's frame interval.
if(NOT PELVANTOR_FUZZ)
  pelvantor_bench(wayland_switch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wayland_switch_bench.cpp
                  DEPS main_wiring server test_support base)
endif()
