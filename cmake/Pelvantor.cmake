# pelvantor_library([DEPS ...] [PUBLIC_DEPS ...] [TEST_DEPS ...] [LABEL label] [EXTRA_SOURCES ...])
# One library per folder, named after the folder: the path below libs/ or src/ with "/"
# turned into "_" (libs/vqz_common/config -> vqz_common_config, src/ipc/data -> ipc_data).
# Static, but shared under PELVANTOR_SHARED_LIBS (the presets that build the tests): each of the
# 130-odd test programs linking every library below it with its debug information took 30 GB,
# linked against shared ones they take a few. The test-only libraries stay static (they carry
# GoogleTest, of which a process must hold one copy only).
# Every *.cpp beside its headers belongs to it, but
#  - *_test.cpp: each a test program of its own, registered with CTest under the label "unit";
#  - *_test_support.cpp and fake_*.cpp: the folder's test-only library <name>_test_support, which
#    the folder's tests link and the tests of the libraries above it may link (TEST_DEPS).
# PUBLIC_DEPS are what the folder's headers include; DEPS what only its sources use. Both are
# recorded for the layering check, which holds every include to the declared closure.
# A test file's first lines may say "// ctest-label: integration" (its label) and
# "// ctest-needs: test-rendezvous" (it runs the test ID server, built before it).
function(pelvantor_library)
  cmake_parse_arguments(ARG "NO_TEST_SUPPORT" "LABEL;NAME" "DEPS;PUBLIC_DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    string(REGEX REPLACE "^(libs|src)/" "" name "${folder}")
    string(REPLACE "/" "_" name "${name}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test_support.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/fake_*.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(ARG_NO_TEST_SUPPORT)
    # A folder that is test support as a whole (tests/support) keeps all its sources.
    set(support_sources "")
  elseif(support_sources)
    list(REMOVE_ITEM sources ${support_sources})
  endif()
  list(FILTER sources EXCLUDE REGEX "_(bench|fuzz)\\.cpp$")
  if(NOT sources AND NOT ARG_EXTRA_SOURCES)
    # A folder whose code has not landed yet still gives its name to those that link it.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
  else()
    set(kind STATIC)
    if(PELVANTOR_SHARED_LIBS AND NOT PELVANTOR_FUZZ AND NOT ARG_NO_TEST_SUPPORT)
      set(kind SHARED)
    endif()
    add_library(${name} ${kind} ${sources} ${ARG_EXTRA_SOURCES})
    if(kind STREQUAL SHARED)
      # Calls within one file stay direct and may be inlined, as in the static build, so the
      # benchmarks measure the same code; a test program's own definition of a function (the
      # relay endpoint, the verification keys) still replaces the library's for callers in
      # other files.
      target_compile_options(${name} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-semantic-interposition>)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  endif()
  string(REPLACE ";" "," public_text "${ARG_PUBLIC_DEPS}")
  string(REPLACE ";" "," private_text "${ARG_DEPS}")
  string(REPLACE ";" "," test_text "${ARG_TEST_DEPS}")
  set_property(GLOBAL APPEND PROPERTY PELVANTOR_LIBRARIES
               "${name}|${folder}|${public_text}|${private_text}|${test_text}")

  set(support ${name}_test_support)
  if(ARG_NO_TEST_SUPPORT)
    set(support "")
  elseif(support_sources AND NOT PELVANTOR_FUZZ)
    add_library(${support} STATIC ${support_sources})
    target_link_libraries(${support} PUBLIC ${name} ${ARG_TEST_DEPS} test_support GTest::gmock)
  else()
    add_library(${support} INTERFACE)
    target_link_libraries(${support} INTERFACE ${name} ${ARG_TEST_DEPS})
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
      file(STRINGS ${test_file} first_lines LIMIT_COUNT 3)
      if(first_lines MATCHES "// ctest-label: ([a-z0-9]+)")
        set(file_label ${CMAKE_MATCH_1})
      endif()
      add_executable(${exe} ${test_file})
      target_link_libraries(${exe} PRIVATE ${name} ${ARG_DEPS} ${support} test_support
                            GTest::gmock test_support_main)
      if(first_lines MATCHES "// ctest-needs: test-rendezvous")
        add_dependencies(${exe} test-rendezvous)
        target_compile_definitions(
          ${exe} PRIVATE PELVANTOR_TEST_RENDEZVOUS_PATH="$<TARGET_FILE:test-rendezvous>")
      endif()
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${file_label}
                           ENVIRONMENT "PELVANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                           # A second variable in ENVIRONMENT would be split off by the test discovery.
                           ENVIRONMENT_MODIFICATION "PELVANTOR_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
    endforeach()
  endif()
endfunction()

# Writes the library table (name|folder|public deps|deps|test deps, one line each) that the
# layering check reads; called once at the end of the top-level CMakeLists.txt.
function(pelvantor_write_library_table)
  get_property(rows GLOBAL PROPERTY PELVANTOR_LIBRARIES)
  list(JOIN rows "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/libraries.txt "${text}\n")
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

# pelvantor_embed_file(<input> <header> <name>): a header holding the bytes of <input> as
# `inline constexpr unsigned char <name>[]`, remade when the file changes.
function(pelvantor_embed_file input header name)
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${input})
  file(CONFIGURE OUTPUT ${header} CONTENT
       "#pragma once\n// Generated from ${shown}.\ninline constexpr unsigned char ${name}[] = {\n${bytes}\n};\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()

# pelvantor_embed_texts(<header> <file>...): a header holding each file's bytes, looked up by its
# file name through `inline constexpr EmbeddedText kEmbeddedTexts[]`, remade when a file changes.
function(pelvantor_embed_texts header)
  set(entries "")
  set(arrays "")
  set(index 0)
  list(SORT ARGN)
  foreach(input IN LISTS ARGN)
    file(READ ${input} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    get_filename_component(file_name ${input} NAME)
    string(APPEND arrays "inline constexpr unsigned char kEmbeddedText${index}[] = {\n${bytes}0x00};\n")
    string(APPEND entries "    {\"${file_name}\", kEmbeddedText${index}, sizeof kEmbeddedText${index} - 1},\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
    math(EXPR index "${index} + 1")
  endforeach()
  file(CONFIGURE OUTPUT ${header} CONTENT
       "#pragma once\n// Generated from the files under ui/.\n#include <cstddef>\nstruct EmbeddedText {\n  const char* name;\n  const unsigned char* bytes;\n  std::size_t size;\n};\n${arrays}inline constexpr EmbeddedText kEmbeddedTexts[] = {\n${entries}};\n")
endfunction()
