# A PipeWire frame source's pull of a changed and of an unchanged 1080p image beside memcpy.
pelvantor_bench(pipewire_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pipewire_bench.cpp
                DEPS pixora_wayland)
