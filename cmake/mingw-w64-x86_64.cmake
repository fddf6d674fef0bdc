# Cross-build for Windows x86-64 with mingw-w64 (posix threads, static
# runtime). The dependencies come from one static prefix made by
# scripts/build-windows-deps: KO_WINDOWS_PREFIX (cache or environment) names
# it, otherwise the cache's "current" link of the last build is used.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KO_MINGW_TRIPLE}-windres)

if(NOT KO_WINDOWS_PREFIX)
  if(DEFINED ENV{KO_WINDOWS_PREFIX})
    set(KO_WINDOWS_PREFIX "$ENV{KO_WINDOWS_PREFIX}")
  elseif(DEFINED ENV{KO_WINDOWS_DEPS_CACHE})
    set(KO_WINDOWS_PREFIX "$ENV{KO_WINDOWS_DEPS_CACHE}/current")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(KO_WINDOWS_PREFIX "$ENV{XDG_CACHE_HOME}/ko-windows-deps/current")
  else()
    set(KO_WINDOWS_PREFIX "$ENV{HOME}/.cache/ko-windows-deps/current")
  endif()
endif()
get_filename_component(KO_WINDOWS_PREFIX "${KO_WINDOWS_PREFIX}" REALPATH)
if(NOT EXISTS "${KO_WINDOWS_PREFIX}/.complete")
  message(FATAL_ERROR "No Windows dependency prefix at ${KO_WINDOWS_PREFIX}: run scripts/build-windows-deps")
endif()
set(KO_WINDOWS_PREFIX "${KO_WINDOWS_PREFIX}" CACHE PATH "Static prefix of the Windows dependencies")

set(CMAKE_FIND_ROOT_PATH /usr/${KO_MINGW_TRIPLE} ${KO_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${KO_WINDOWS_PREFIX} ${KO_WINDOWS_PREFIX}/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the prefix's .pc files: the host's would describe Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${KO_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Self-contained programs and DLLs: no libgcc, libstdc++ or winpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
