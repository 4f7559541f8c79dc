# Window automation's get_tree and find_elements through the worker over our GTK3 program of
# 1,000 widgets, beside a bare walk making the same GDBus calls and libatspi's walk, paired in one
# run on an accessibility stack of the bench's own.
if(NOT PELVANTOR_FUZZ)
  pelvantor_bench(ui_automation_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_automation_bench.cpp
                  DEPS internal_relay_ui_automation server_service test_support base
                       PkgConfig::GIO PkgConfig::ATSPI GTest::gtest)
endif()
