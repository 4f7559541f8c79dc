# Session codec against libprotobuf, the yardstick, on the same schema in one run. The yardstick's
# code comes from protoc, built from a copy of message.proto under another package so that both
# sets of types link into one program.
find_program(PROTOC_EXECUTABLE protoc)
if(TARGET PkgConfig::PROTOBUF AND PROTOC_EXECUTABLE)
  set(yardstick_dir ${CMAKE_CURRENT_BINARY_DIR}/yardstick)
  set(yardstick_proto ${yardstick_dir}/yardstick_message.proto)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/proto/message.proto)
  file(READ ${PROJECT_SOURCE_DIR}/proto/message.proto yardstick_schema)
  string(REPLACE "package vqz;" "package vqz_yardstick;" yardstick_schema "${yardstick_schema}")
  file(WRITE ${yardstick_proto} "${yardstick_schema}")
  add_custom_command(
    OUTPUT ${yardstick_dir}/yardstick_message.pb.cc ${yardstick_dir}/yardstick_message.pb.h
    COMMAND ${PROTOC_EXECUTABLE} --cpp_out=${yardstick_dir} -I${yardstick_dir} ${yardstick_proto}
    DEPENDS ${yardstick_proto}
    COMMENT "protoc yardstick_message.proto (benchmark yardstick)"
    VERBATIM)
  set_source_files_properties(${yardstick_dir}/yardstick_message.pb.cc PROPERTIES COMPILE_OPTIONS -w)
  pelvantor_bench(proto_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_bench.cpp ${yardstick_dir}/yardstick_message.pb.cc
    DEPS base_proto PkgConfig::PROTOBUF)
  target_include_directories(proto_bench SYSTEM PRIVATE ${yardstick_dir})
endif()
