# Checks of the tree itself, registered with CTest beside the unit tests.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# Every quoted include against the libraries' declared deps (libraries.txt, written at the end of
# configuring) and the never-pairs of the layering.
add_test(NAME layering
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/layering/check_layering.py
                 --libraries ${PROJECT_BINARY_DIR}/libraries.txt --root ${PROJECT_SOURCE_DIR}
                 --allow-list ${PROJECT_SOURCE_DIR}/tools/layering/known_violations.txt)
# The checker against fixture trees with planted violations and a clean variant.
add_test(NAME layering_selftest
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/layering/check_layering_test.py)
set_tests_properties(layering layering_selftest PROPERTIES LABELS unit)
