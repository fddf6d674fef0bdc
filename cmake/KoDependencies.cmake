# Every outside dependency of the build, found once here. The targets are
# visible in every folder: each area links them by these names only.
#   Threads::Threads, OpenSSL::Crypto, PkgConfig::LIBUV, PkgConfig::LIBCURL,
#   PkgConfig::JANSSON, PkgConfig::MSGPACK, PkgConfig::SQLCIPHER,
#   PkgConfig::PCRE2, ko::pugixml, and for the tests and benchmarks
#   GTest::gtest, GTest::gtest_main and benchmark::benchmark, and when it is
#   installed PkgConfig::FUSE3 for a test's file system.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
if(WIN32)
  # The static libcrypto of the Windows prefix needs the system libraries
  # its .pc file names (sockets, certificate store, GDI for its entropy).
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
               ws2_32 crypt32 gdi32 advapi32 user32)
endif()

pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET GLOBAL libuv)
if(WIN32)
  # libuv is one DLL that every library and program of a process shares, as
  # the one system libuv on Linux: it lies beside the programs of the build
  # and is installed beside the libraries.
  pkg_get_variable(KO_LIBUV_DLL libuv dll)
  if(NOT KO_LIBUV_DLL OR NOT EXISTS "${KO_LIBUV_DLL}")
    message(FATAL_ERROR "The Windows dependency prefix has no libuv DLL: run scripts/build-windows-deps")
  endif()
  get_filename_component(ko_libuv_dll_name "${KO_LIBUV_DLL}" NAME)
  configure_file("${KO_LIBUV_DLL}" "${PROJECT_BINARY_DIR}/bin/${ko_libuv_dll_name}" COPYONLY)
  install(FILES "${KO_LIBUV_DLL}" DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
if(WIN32)
  # The static libcurl's .pc names -lpthread, which pkg-config resolves to
  # the import library of the threads DLL; the statically linked programs
  # take the static threads library from the compiler instead, and both
  # together define every pthread function twice.
  get_target_property(ko_curl_links PkgConfig::LIBCURL INTERFACE_LINK_LIBRARIES)
  list(FILTER ko_curl_links EXCLUDE REGEX "libpthread\\.dll\\.a$")
  set_target_properties(PkgConfig::LIBCURL PROPERTIES INTERFACE_LINK_LIBRARIES "${ko_curl_links}")
endif()
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET GLOBAL jansson)
pkg_check_modules(MSGPACK REQUIRED IMPORTED_TARGET GLOBAL msgpack)
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET GLOBAL sqlcipher)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET GLOBAL libpcre2-8)

# pugixml ships a pkg-config file on some systems and a CMake package on others.
pkg_check_modules(PUGIXML IMPORTED_TARGET GLOBAL pugixml)
if(PUGIXML_FOUND)
  add_library(ko::pugixml ALIAS PkgConfig::PUGIXML)
else()
  find_package(pugixml REQUIRED)
  add_library(ko::pugixml INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ko::pugixml INTERFACE pugixml::pugixml)
endif()

if(KO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  if(NOT WIN32)
    # Optional: a test's FUSE daemon stands for a user's stalled file system
    # (PkgConfig::FUSE3; the tests that need it say so when it is missing).
    pkg_check_modules(FUSE3 IMPORTED_TARGET GLOBAL fuse3)
  endif()
endif()
if(KO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
