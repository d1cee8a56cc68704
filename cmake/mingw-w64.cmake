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

# Boost comes from Debian's libboost-dev in /usr/include. Putting
# /usr/include itself on mingw's include path would mix glibc headers into
# the Windows build, so the build directory gets a folder holding nothing but
# a link to boost/. The top CMakeLists.txt takes it from
# QUORVANE_BOOST_INCLUDE. (try_compile projects read this file too; they
# need no Boost.)
get_property(_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _in_try_compile AND CMAKE_BINARY_DIR)
  # A folder of the build's own that holds only a link to one of Debian's
  # header folders (/usr/include/NAME), so the cross compiler sees that
  # library and nothing else of the host's /usr/include.
  function(quorvane_header_link folder name check package result)
    set(_dir ${CMAKE_BINARY_DIR}/${folder})
    if(NOT IS_DIRECTORY /usr/include/${check})
      message(FATAL_ERROR "${check} not found in /usr/include (Debian package ${package})")
    endif()
    file(MAKE_DIRECTORY ${_dir})
    if(NOT EXISTS ${_dir}/${name})
      file(CREATE_LINK /usr/include/${name} ${_dir}/${name} SYMBOLIC)
    endif()
    set(${result} ${_dir} PARENT_SCOPE)
  endfunction()
  quorvane_header_link(boost-only boost boost/asio libboost-dev _boost_dir)
  set(QUORVANE_BOOST_INCLUDE ${_boost_dir} CACHE PATH "Directory that holds boost/asio.hpp")
  quorvane_header_link(json-only nlohmann nlohmann nlohmann-json3-dev _json_dir)
  set(QUORVANE_JSON_INCLUDE ${_json_dir} CACHE PATH "Directory that holds nlohmann/json.hpp")

  # ctest (and gtest_discover_tests) run Windows executables through Wine,
  # with a Wine prefix private to this build directory.
  get_filename_component(_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${_source_root}/tests/wine/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wineprefix
      CACHE STRING "Runs target executables")
endif()
