# Checks of the tree itself, registered with CTest beside the unit tests.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# Every include against the libraries' declared deps (libraries.txt, written at the end of
# configuring), the never-pairs of the layering and the level table with its sides; the declared
# deps and the README's level lines against the table.
add_test(NAME layering
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/layering/check_layering.py
                 --libraries ${PROJECT_BINARY_DIR}/libraries.txt --root ${PROJECT_SOURCE_DIR}
                 --allow-list ${PROJECT_SOURCE_DIR}/tools/layering/known_violations.txt
                 --levels ${PROJECT_SOURCE_DIR}/tools/layering/levels.txt
                 --readme ${PROJECT_SOURCE_DIR}/README.md)
# The checker against fixture trees with planted violations and a clean variant.
add_test(NAME layering_selftest
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/layering/check_layering_test.py)
# Every translation key a page, page script or C++ caller names is in a table of ui/lang; the
# checker against fixture trees.
add_test(NAME translation_keys
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/langgen/check_keys.py
                 --root ${PROJECT_SOURCE_DIR})
add_test(NAME translation_keys_selftest
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/langgen/check_keys_test.py)
set_tests_properties(layering layering_selftest translation_keys translation_keys_selftest
                     PROPERTIES LABELS unit)
# The container tests' tree holds every system library the program links (a library added to
# the program without its package in deps/test-root-packages.txt stops the program there).
add_test(NAME test_root_packages
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make-test-root --check-runtime-packages
                 $<TARGET_FILE:pelvantor>)
set_tests_properties(test_root_packages PROPERTIES LABELS unit)
