# A window process reads the server's replies on its main channel, and the ID change the answers
# of every rendezvous server.
pelvantor_fuzz(fuzz_ui_status_replies ${CMAKE_CURRENT_SOURCE_DIR}/ui_status_replies_fuzz.cpp
               ui_interface)
pelvantor_fuzz(fuzz_register_pk_answer ${CMAKE_CURRENT_SOURCE_DIR}/register_pk_answer_fuzz.cpp
               ui_interface)
