# Removes from one protoc-generated .pb.cc the static initialiser that
# registers the file's descriptors at start-up (see kl_proto_library in
# Proto.cmake). Fails when the file does not hold exactly one such line, so a
# protoc that registers in another form stops the build instead of quietly
# bringing the start-up cost back.
#   cmake -DFILE=<x.pb.cc> -P StripEagerDescriptors.cmake
file(READ "${FILE}" _text)
string(REGEX MATCHALL "AddDescriptorsRunner dynamic_init_dummy_" _runners "${_text}")
list(LENGTH _runners _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "${FILE}: expected one line registering descriptors at start-up "
                      "(\"static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_...\"), found ${_count}; "
                      "protoc no longer writes the form cmake/StripEagerDescriptors.cmake removes: "
                      "adapt its pattern to what this protoc writes")
endif()
string(REGEX REPLACE "[^\n]*AddDescriptorsRunner dynamic_init_dummy_[^\n]*\n" "" _text "${_text}")
string(FIND "${_text}" "AddDescriptorsRunner" _left)
if(NOT _left EQUAL -1)
  message(FATAL_ERROR "${FILE}: the registration at start-up spans more than one line; "
                      "adapt cmake/StripEagerDescriptors.cmake to what this protoc writes")
endif()
file(WRITE "${FILE}" "${_text}")
