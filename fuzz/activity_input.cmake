# Two peers' input into the activity log through its own calls and through the connections'
# writers: the same entries either way.
pelvantor_fuzz(fuzz_activity_input ${CMAKE_CURRENT_SOURCE_DIR}/activity_input_fuzz.cpp
               internal_relay_host_views base_proto)
