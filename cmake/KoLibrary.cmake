# Helpers that give every deliverable the same shape: hidden visibility, a
# SONAME, install rules, an exported CMake target and a pkg-config file.

set(KO_EXPORTED_TARGETS "" CACHE INTERNAL "")
set(KO_PACKAGE_DEPENDENCIES "" CACHE INTERNAL "")

# ko_add_shared_library(<name> SOURCES ... [LINKS ...] [PRIVATE_LINKS ...]
#                       [PC_REQUIRES ...] [PC_REQUIRES_PRIVATE ...]
#                       [EXPORT_COMMON])
# PRIVATE_LINKS may name the internal static library ko_common: its symbols stay
# hidden unless EXPORT_COMMON asks the deliverable to export them.
function(ko_add_shared_library name)
  cmake_parse_arguments(ARG "EXPORT_COMMON" ""
                        "SOURCES;LINKS;PRIVATE_LINKS;PC_REQUIRES;PC_REQUIRES_PRIVATE;DESCRIPTION"
                        ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  add_library(ko::${name} ALIAS ${name})
  # Installed, a library finds its siblings beside itself, whatever the prefix.
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  if(WIN32)
    # Windows names the deliverables without the "lib" prefix: ko_variant.dll.
    set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  endif()
  target_compile_definitions(${name} PRIVATE KO_BUILDING_LIBRARY)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PRIVATE ko_warnings)
  if(ARG_LINKS)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  endif()
  foreach(dep IN LISTS ARG_PRIVATE_LINKS)
    if(dep STREQUAL "ko_common" AND ARG_EXPORT_COMMON)
      target_link_libraries(${name} PRIVATE
        "$<BUILD_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,ko_common>>")
    elseif(TARGET ${dep} AND NOT dep MATCHES "::")
      get_target_property(type ${dep} TYPE)
      target_link_libraries(${name} PRIVATE "$<BUILD_INTERFACE:${dep}>")
      if(type STREQUAL "STATIC_LIBRARY")
        target_link_options(${name} PRIVATE "LINKER:--exclude-libs,lib${dep}.a")
      endif()
    else()
      target_link_libraries(${name} PRIVATE ${dep})
    endif()
  endforeach()
  if(NOT WIN32)
    target_link_options(${name} PRIVATE
      "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/ko_exports.map")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
                 ${PROJECT_SOURCE_DIR}/cmake/ko_exports.map)
  endif()
  if(NOT KO_SANITIZE)
    # Under clang the sanitizer runtimes come from the executable, so the check
    # for undefined symbols only holds in plain builds.
    target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  endif()

  set_property(GLOBAL APPEND PROPERTY KO_SHARED_LIBRARIES ${name})
  install(TARGETS ${name} EXPORT ko_runtimeTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(PC_NAME ${name})
  # The prefix is found relative to the .pc file, so an installed tree can move.
  file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR
       /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  string(REPLACE ";" " " PC_REQUIRES "${ARG_PC_REQUIRES}")
  string(REPLACE ";" " " PC_REQUIRES_PRIVATE "${ARG_PC_REQUIRES_PRIVATE}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ko.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# Static library of code shared by several deliverables. Compiled as position
# independent code; deliverables decide whether its symbols are exported.
function(ko_add_internal_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE KO_BUILDING_LIBRARY)
  if(WIN32)
    # Programs that link the archive itself must not ask for DLL imports.
    target_compile_definitions(${name} INTERFACE KO_STATIC)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include
                                            ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ko_warnings)
  if(ARG_LINKS)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  endif()
endfunction()

# Public headers installed under include/ko.
function(ko_install_headers)
  install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ko)
endfunction()

function(ko_install_package)
  get_property(libs GLOBAL PROPERTY KO_SHARED_LIBRARIES)
  if(NOT libs)
    return()
  endif()
  install(EXPORT ko_runtimeTargets
    NAMESPACE ko::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ko)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/koConfig.cmake.in
    ${PROJECT_BINARY_DIR}/koConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ko)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/koConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/koConfig.cmake ${PROJECT_BINARY_DIR}/koConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ko)
  install(FILES ${PROJECT_SOURCE_DIR}/include/ko/ko_export.h
                ${PROJECT_SOURCE_DIR}/include/ko/ko_result.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ko)
endfunction()

# ko_add_static_twin(<name> OBJECTS <object library>...)
# <name>_static: the objects of the shared library <name>, compiled once, as an
# archive with their usage requirements. Tests, fuzzers and benchmarks that
# reach a library's internal pieces link its twin (as libuv's uv_a); a
# program takes from the archive only the pieces it calls.
function(ko_add_static_twin name)
  cmake_parse_arguments(ARG "" "" "OBJECTS" ${ARGN})
  set(objects)
  foreach(lib IN LISTS ARG_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(${name}_static STATIC ${objects})
  foreach(lib IN LISTS ARG_OBJECTS)
    target_include_directories(${name}_static PUBLIC
      $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name}_static PUBLIC
      $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
    # Read now, so that the entries' own expressions ($<LINK_ONLY:...>) are
    # evaluated where they are used.
    get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
    if(links)
      target_link_libraries(${name}_static PUBLIC ${links})
    endif()
  endforeach()
endfunction()

# Every test, fuzz and benchmark program of an area lies in the folder of
# that area (tests/<area>, fuzz/<area>, bench/<area>) and is named
# <area>_<what>_test, <area>_<what>_fuzz or <area>_<what>_bench (or
# <area>_test, ...); the CTest names of its cases start with "<area>.".
# ko_check_target_name(<name> <kind> <area-var>) checks the name and gives the area.
function(ko_check_target_name name kind out_area)
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT name MATCHES "^${area}(_.+)?_${kind}$")
    message(FATAL_ERROR "${name} in ${area}/: programs here are named ${area}_<what>_${kind}")
  endif()
  set(${out_area} ${area} PARENT_SCOPE)
endfunction()

# ko_link_program(<target> <libraries>...)
# Links a test, fuzz or benchmark program in the given order. A static twin
# named beside its shared library (ko_msgbus ko_msgbus_static) supplies only
# the pieces the shared library keeps hidden: the C++ runtime is named before
# the archive, so that no member is taken for a standard-library symbol (an
# explicitly instantiated template) that another object refers to.
function(ko_link_program target)
  set(items)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "_static$" AND NOT WIN32 AND NOT "stdc++" IN_LIST items)
      list(APPEND items stdc++)
    endif()
    list(APPEND items ${lib})
  endforeach()
  target_link_libraries(${target} PRIVATE ${items})
endfunction()
