#pragma once

// The role as a program of its own for the tests (the program "gtk-sudo-test-role"): its
// arguments are those after the program path of the real program ("-gtk-sudo", the mode word,
// the command words), and it logs every record to the file named by GTK_SUDO_TEST_LOG.

namespace libquorvane::platform::gtk_sudo {

int gtk_sudo_test_role_main(int argc, char** argv);

}  // namespace libquorvane::platform::gtk_sudo
