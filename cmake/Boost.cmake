# Boost is used header-only (Asio, Beast). A cross compiler must not see the
# host's whole /usr/include, so the build makes a folder that holds only a
# link to the host's Boost headers and puts that on the include path.
find_path(QUENVAR_BOOST_ROOT boost/version.hpp
  PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
set(_boost_shim "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${_boost_shim}")
if(NOT EXISTS "${_boost_shim}/boost")
  file(CREATE_LINK "${QUENVAR_BOOST_ROOT}/boost" "${_boost_shim}/boost" SYMBOLIC)
endif()

add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE "${_boost_shim}")
target_compile_definitions(boost_headers INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_USE_STD_STRING_VIEW
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  # A request passes through about ten nested coroutines; keeping that many
  # frames per thread for reuse saves a malloc and free for each of them.
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
find_package(Threads REQUIRED)
target_link_libraries(boost_headers INTERFACE Threads::Threads)
if(WIN32)
  # Windows 10 API level; ws2_32/mswsock for sockets.
  # System messages in UTF-8, the text encoding everywhere inside the program.
  target_compile_definitions(boost_headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
    BOOST_SYSTEM_USE_UTF8)
  target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
endif()
