# A page's requests to its handler: the engine's JSON decoder and the handlers' dispatch.
pelvantor_fuzz(fuzz_ui_engine_requests ${CMAKE_CURRENT_SOURCE_DIR}/ui_engine_requests_fuzz.cpp ui)
target_sources(fuzz_ui_engine_requests PRIVATE ${PROJECT_SOURCE_DIR}/src/ui/engine/value.cpp
                                               ${PROJECT_SOURCE_DIR}/src/ui/engine/request.cpp)
