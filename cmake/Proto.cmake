# kl_proto_library(<target> ROOT <import root> PROTOS <paths relative to ROOT> [GRPC])
# Generates C++ (and, with GRPC, the gRPC stubs) into the build tree at
# configure-independent paths: <build>/proto/<target>/<path>.pb.h, so code includes
# "kldr_proto/commander/service/v2/common.pb.h". Each library's code has a
# folder of its own, visible only to the targets that link that library.
function(kl_proto_library target)
  cmake_parse_arguments(P "GRPC" "ROOT" "PROTOS" ${ARGN})
  set(_out ${PROJECT_BINARY_DIR}/proto/${target})
  set(_all)
  foreach(_f ${P_PROTOS})
    get_filename_component(_dir ${_f} DIRECTORY)
    get_filename_component(_we ${_f} NAME_WE)
    set(_gen ${_out}/${_dir}/${_we}.pb.cc ${_out}/${_dir}/${_we}.pb.h)
    set(_cmd ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${_out} -I ${P_ROOT})
    if(P_GRPC)
      list(APPEND _gen ${_out}/${_dir}/${_we}.grpc.pb.cc ${_out}/${_dir}/${_we}.grpc.pb.h)
      list(APPEND _cmd --grpc_out=${_out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${_gen}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_cmd} ${P_ROOT}/${_f}
      # protoc registers every file's descriptors with the generated pool in
      # a static initialiser, which was two thirds of keldra's start-up, so
      # the step below removes it (and fails the build if protoc's output has
      # another form). A file, with what it imports, then registers when one
      # of its messages first asks for its descriptor or reflection (so
      # DebugString, JSON and MessageDifferencer on a message need nothing),
      # but lookups by name in DescriptorPool::generated_pool() (FindFileByName,
      # FindMessageTypeByName, an Any's type URL, a TypeResolver) find only
      # registered files: code that starts from a name must first call
      # descriptor() of a message of that file, as commander_proto_test.cpp does.
      COMMAND ${CMAKE_COMMAND} -DFILE=${_out}/${_dir}/${_we}.pb.cc -P ${PROJECT_SOURCE_DIR}/cmake/StripEagerDescriptors.cmake
      DEPENDS ${P_ROOT}/${_f} ${PROJECT_SOURCE_DIR}/cmake/StripEagerDescriptors.cmake
      COMMENT "protoc ${_f}"
      VERBATIM)
    list(APPEND _all ${_gen})
  endforeach()
  add_library(${target} STATIC ${_all})
  target_include_directories(${target} PUBLIC ${_out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP)
  endif()
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
endfunction()
