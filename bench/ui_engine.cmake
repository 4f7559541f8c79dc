# The engine's frames into its window beside a bare GtkDrawingArea blit of the same frames, and a
# page's call of its handler beside a bare script-message round trip, paired in one run on an
# X server of the bench's own.
pkg_check_modules(UI_ENGINE_BENCH_GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pelvantor_bench(ui_engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_engine_bench.cpp
                DEPS ui_test_support PkgConfig::UI_ENGINE_BENCH_GTK)
target_compile_definitions(ui_engine_bench PRIVATE PELVANTOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(ui_engine_bench ui_engine_library)
# As for the engine's tests: WebKit's script engine binds to its own copies of libstdc++'s
# inline helpers only when it is loaded first.
pkg_check_modules(UI_ENGINE_BENCH_JSC REQUIRED javascriptcoregtk-4.1)
target_link_options(ui_engine_bench BEFORE PRIVATE -Wl,--no-as-needed ${UI_ENGINE_BENCH_JSC_LDFLAGS}
                    -Wl,--as-needed)
