#pragma once

namespace test_support {

// The test programs' entry: every program runs its tests in a HOME of its own (with its config,
// data, cache and state folders below it), made for the run and removed afterwards, so that no
// test reads or writes the real home of whoever runs them. A test that needs a home of a chosen
// shape still makes one (`TempHome`). testing::TempDir() (TEST_TMPDIR) is a folder of the run as
// well. XDG_RUNTIME_DIR is left as it is.
int run_tests_in_private_home(int argc, char** argv);

}  // namespace test_support
