# System libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# Whole-buffer Deflate for the run command's snapshot, about twice as fast as zlib.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
# In-process HTTP servers for tests and fakes; the definitions it exports must
# match the shared library's build.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The local service keeps its catalog, jobs and table data in SQLite.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# Arrow message bodies may be LZ4 or Zstandard compressed.
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# Parquet pages are most often Snappy compressed (and written so by default).
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)

# OpenSSL is the system's shared library in every build, so the
# distribution's security updates reach the program without a rebuild; what
# links it names ${KL_OPENSSL}.
set(KL_OPENSSL OpenSSL::SSL OpenSSL::Crypto)

# Start-up time: every shared library costs the dynamic loader at each start,
# and gRPC with its absl, protobuf and yaml-cpp are about fifty of them. With
# KELDRA_STATIC_DEPS they are linked from their static archives instead
# (Debian ships the .a files), and so is zlib.
option(KELDRA_STATIC_DEPS "Link gRPC, protobuf, absl and yaml-cpp statically" ON)
if(KELDRA_STATIC_DEPS)
  pkg_check_modules(GRPCPP_S REQUIRED grpc++)
  set(_static_grpc)
  foreach(_lib ${GRPCPP_S_STATIC_LIBRARIES})
    find_library(_a NAMES lib${_lib}.a NO_CACHE)
    if(_lib MATCHES "^(ssl|crypto|z)$")
      # Added below: zlib through its imported target, OpenSSL as the shared library.
    elseif(_a AND NOT _lib MATCHES "^(dl|rt|m|pthread|atomic)$")
      list(APPEND _static_grpc ${_a})
    else()
      list(APPEND _static_grpc ${_lib})
    endif()
    unset(_a)
  endforeach()
  # The archives depend on each other in a cycle-free order pkg-config gives;
  # a group lets the linker resolve the odd back reference among absl parts.
  # CMake places a shared library target once on a link line, possibly before
  # these archives, where it cannot resolve what they call; OpenSSL's files,
  # named inside the group, do wherever the targets land.
  set_target_properties(PkgConfig::GRPCPP PROPERTIES
    INTERFACE_LINK_LIBRARIES "-Wl,--start-group;${_static_grpc};${OPENSSL_SSL_LIBRARY};${OPENSSL_CRYPTO_LIBRARY};-Wl,--end-group;${KL_OPENSSL};ZLIB::ZLIB;Threads::Threads")
  find_library(_protobuf_a NAMES libprotobuf.a REQUIRED)
  set_target_properties(protobuf::libprotobuf PROPERTIES
    IMPORTED_LOCATION ${_protobuf_a} IMPORTED_LOCATION_RELEASE ${_protobuf_a}
    IMPORTED_LOCATION_RELWITHDEBINFO ${_protobuf_a} IMPORTED_LOCATION_NONE ${_protobuf_a}
    IMPORTED_LOCATION_DEBUG ${_protobuf_a} IMPORTED_LOCATION_NOCONFIG ${_protobuf_a})
  find_library(_z_a NAMES libz.a REQUIRED)
  set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${_z_a} IMPORTED_LOCATION_RELEASE ${_z_a})
  find_library(_deflate_a NAMES libdeflate.a REQUIRED)
  set_target_properties(PkgConfig::LIBDEFLATE PROPERTIES INTERFACE_LINK_LIBRARIES ${_deflate_a})
  # Two more shared libraries would be mapped and relocated at every start,
  # for bodies only a query ever decompresses.
  find_library(_lz4_a NAMES liblz4.a REQUIRED)
  find_library(_zstd_a NAMES libzstd.a REQUIRED)
  set_target_properties(PkgConfig::LZ4 PROPERTIES INTERFACE_LINK_LIBRARIES ${_lz4_a})
  set_target_properties(PkgConfig::ZSTD PROPERTIES INTERFACE_LINK_LIBRARIES ${_zstd_a})
  find_library(_snappy_a NAMES libsnappy.a REQUIRED)
  set_target_properties(PkgConfig::SNAPPY PROPERTIES INTERFACE_LINK_LIBRARIES ${_snappy_a})
  find_library(_yaml_a NAMES libyaml-cpp.a REQUIRED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION ${_yaml_a} IMPORTED_LOCATION_NONE ${_yaml_a} IMPORTED_LOCATION_RELEASE ${_yaml_a}
    IMPORTED_LOCATION_RELWITHDEBINFO ${_yaml_a} IMPORTED_LOCATION_DEBUG ${_yaml_a})
endif()
