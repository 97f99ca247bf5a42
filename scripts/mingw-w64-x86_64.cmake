# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (posix thread
# model: the win32 model has no std::thread or std::mutex in GCC 12).
# Libraries come from the prefix that scripts/build-win-deps.sh fills;
# programs built here run under wine (tests, test discovery).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_WIN_HOST}-windres)

# The prefix lives outside the source tree so that every clone reuses it.
if(DEFINED ENV{QV_WIN_PREFIX} AND NOT "$ENV{QV_WIN_PREFIX}" STREQUAL "")
  set(QV_WIN_PREFIX "$ENV{QV_WIN_PREFIX}")
else()
  set(QV_WIN_PREFIX /var/cache/quorvantis/win-deps)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QV_WIN_HOST} ${QV_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must never hand out the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${QV_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Everything links statically: the .exe needs nothing but Windows' own DLLs.
set(OPENSSL_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_RUNTIME ON)

find_program(QV_WINE wine)
if(QV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE})
endif()
