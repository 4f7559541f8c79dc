# The main window's page composed and loaded to its first paint beside an empty page, paired in
# one run on an X server of the bench's own.
pelvantor_bench(ui_page_load_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_page_load_bench.cpp
                DEPS ui_test_support)
target_compile_definitions(ui_page_load_bench PRIVATE PELVANTOR_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                      PELVANTOR_UI_DIR="${PROJECT_SOURCE_DIR}/ui")
add_dependencies(ui_page_load_bench ui_engine_library)
# As for the engine's tests: WebKit's script engine binds to its own copies of libstdc++'s
# inline helpers only when it is loaded first.
pkg_check_modules(UI_PAGE_LOAD_BENCH_JSC REQUIRED javascriptcoregtk-4.1)
target_link_options(ui_page_load_bench BEFORE PRIVATE -Wl,--no-as-needed
                    ${UI_PAGE_LOAD_BENCH_JSC_LDFLAGS} -Wl,--as-needed)
