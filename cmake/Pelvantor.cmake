# pelvantor_library(NAME DIR [DEPS ...] [TEST_DEPS ...] [EXCLUDE regex])
# One static library per folder: every *.cpp beside its headers, but *_test.cpp, each of which is a
# test program of its own (registered with CTest under the label "unit" unless LABEL is given).
# A test file can set its label by a first line "// ctest-label: integration".
function(pelvantor_library name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  list(FILTER sources EXCLUDE REGEX "_(bench|fuzz)\\.cpp$")
  if(NOT sources AND NOT ARG_EXTRA_SOURCES)
    # A folder whose code has not landed yet still gives its name to those that link it.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} STATIC ${sources} ${ARG_EXTRA_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(tests AND NOT PELVANTOR_FUZZ)
    set(label unit)
    if(ARG_LABEL)
      set(label ${ARG_LABEL})
    endif()
    # One test program per test file, so that one file's trouble never hides the others.
    foreach(test_file ${tests})
      get_filename_component(stem ${test_file} NAME_WE)
      set(exe ${name}_${stem})
      set(file_label ${label})
      file(STRINGS ${test_file} first_line LIMIT_COUNT 1)
      if(first_line MATCHES "^// ctest-label: ([a-z0-9]+)")
        set(file_label ${CMAKE_MATCH_1})
      endif()
      add_executable(${exe} ${test_file})
      target_link_libraries(${exe} PRIVATE ${name} ${ARG_TEST_DEPS} test_support GTest::gmock
                            GTest::gtest_main)
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${file_label}
                           ENVIRONMENT "PELVANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                           # A second variable in ENVIRONMENT would be split off by the test discovery.
                           ENVIRONMENT_MODIFICATION "PELVANTOR_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
    endforeach()
  endif()
endfunction()

# pelvantor_fuzz(NAME SOURCE DEPS...): a libFuzzer target, built by the "fuzz" preset only.
function(pelvantor_fuzz name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
endfunction()

# pelvantor_bench(NAME SOURCES... DEPS ...): a Google Benchmark program (bench/, default preset).
function(pelvantor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
