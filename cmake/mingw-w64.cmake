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

# Asio comes from Debian's libasio-dev in /usr/include. Putting /usr/include
# itself on mingw's include path would mix glibc headers into the Windows
# build, so the build directory gets a folder holding nothing but links to
# asio.hpp and asio/. The top CMakeLists.txt takes it from
# QUORVANE_ASIO_INCLUDE. (try_compile projects read this file too; they
# need no Asio.)
get_property(_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _in_try_compile AND CMAKE_BINARY_DIR)
  set(_asio_dir ${CMAKE_BINARY_DIR}/asio-only)
  if(NOT EXISTS /usr/include/asio.hpp OR NOT IS_DIRECTORY /usr/include/asio)
    message(FATAL_ERROR "Asio not found in /usr/include (Debian package libasio-dev)")
  endif()
  file(MAKE_DIRECTORY ${_asio_dir})
  foreach(_entry asio.hpp asio)
    if(NOT EXISTS ${_asio_dir}/${_entry})
      file(CREATE_LINK /usr/include/${_entry} ${_asio_dir}/${_entry} SYMBOLIC)
    endif()
  endforeach()
  set(QUORVANE_ASIO_INCLUDE ${_asio_dir} CACHE PATH "Directory that holds asio.hpp")

  # ctest (and gtest_discover_tests) run Windows executables through Wine,
  # with a Wine prefix private to this build directory.
  get_filename_component(_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${_source_root}/tests/wine/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wineprefix
      CACHE STRING "Runs target executables")
endif()
