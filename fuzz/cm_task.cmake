# The connection manager's task serves whatever the server writes on its "_cm" connection.
pelvantor_fuzz(fuzz_cm_task ${CMAKE_CURRENT_SOURCE_DIR}/cm_task_fuzz.cpp ui_cm_interface)
