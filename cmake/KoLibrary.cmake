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
