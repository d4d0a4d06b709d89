# The fake upstream (HTTPS with a throwaway CA, and plain HTTP) and the raw
# reply reader, without GoogleTest: for the test suites, the fuzzers and the
# benchmark programs. Native builds only.
if(NOT TARGET quenvar_fake_upstream)
  find_package(OpenSSL REQUIRED)
  find_package(ZLIB REQUIRED)
  add_library(quenvar_fake_upstream STATIC)
  target_sources(quenvar_fake_upstream PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/test_certificates.cpp ${CMAKE_CURRENT_LIST_DIR}/gzip_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gzip_bombs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scripted_reply.cpp ${CMAKE_CURRENT_LIST_DIR}/reply_encoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upstream_connection.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_upstream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wire_reply.cpp ${CMAKE_CURRENT_LIST_DIR}/loopback_listener.cpp
    ${CMAKE_CURRENT_LIST_DIR}/misbehaving_peers.cpp)
  target_include_directories(quenvar_fake_upstream PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(quenvar_fake_upstream PUBLIC quenvar_app OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
    PRIVATE quenvar_warnings)
endif()
