# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads
# variant: Asio needs std::thread and friends backed by winpthreads).
#
#   cmake --preset windows        (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake)
#
# Everything is linked statically, so the executables need no DLLs from the
# build machine. Test executables run under Wine through the emulator below.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# Search the mingw sysroot for libraries and headers, the host for programs.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level for every translation unit (Asio, GoogleTest, ours).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Boost comes from Debian's libboost-dev in /usr/include (and nlohmann-json
# from nlohmann-json3-dev, likewise). Putting
# /usr/include itself on mingw's include path would mix glibc headers into
# the Windows build, so the build directory gets a folder holding nothing but
# a link to boost/. The top CMakeLists.txt takes it from
# QUORVANE_BOOST_INCLUDE. (try_compile projects read this file too; they
# need no Boost.)
get_property(_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _in_try_compile AND CMAKE_BINARY_DIR)
  set(_boost_dir ${CMAKE_BINARY_DIR}/boost-only)
  if(NOT IS_DIRECTORY /usr/include/boost/asio)
    message(FATAL_ERROR "Boost.Asio not found in /usr/include (Debian package libboost-dev)")
  endif()
  file(MAKE_DIRECTORY ${_boost_dir})
  if(NOT EXISTS ${_boost_dir}/boost)
    file(CREATE_LINK /usr/include/boost ${_boost_dir}/boost SYMBOLIC)
  endif()
  set(QUORVANE_BOOST_INCLUDE ${_boost_dir} CACHE PATH "Directory that holds boost/asio.hpp")

  # nlohmann-json (Debian's nlohmann-json3-dev) the same way.
  set(_json_dir ${CMAKE_BINARY_DIR}/json-only)
  if(NOT EXISTS /usr/include/nlohmann/json.hpp)
    message(FATAL_ERROR "nlohmann/json.hpp not found in /usr/include (Debian package nlohmann-json3-dev)")
  endif()
  file(MAKE_DIRECTORY ${_json_dir})
  if(NOT EXISTS ${_json_dir}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${_json_dir}/nlohmann SYMBOLIC)
  endif()
  set(QUORVANE_JSON_INCLUDE ${_json_dir} CACHE PATH "Directory that holds nlohmann/json.hpp")

  # ctest (and gtest_discover_tests) run Windows executables through Wine,
  # with a Wine prefix private to this build directory.
  get_filename_component(_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${_source_root}/tests/wine/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wineprefix
      CACHE STRING "Runs target executables")
endif()
