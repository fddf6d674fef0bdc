# The Windows host inventory under Wine: the interface scan, the host probes
# and the operating-system identification against replaced platform tables
# (reached inside the library's objects), and a smoke run of the real calls.
# The programs that identify the operating system carry the compatibility
# manifest, as the agent's own programs must, so that the version calls
# report the real version.
enable_language(RC)
set(windows_manifest ${CMAKE_CURRENT_SOURCE_DIR}/windows_compatibility.rc)
set_property(SOURCE ${windows_manifest} APPEND PROPERTY OBJECT_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/windows_compatibility.manifest)

ko_add_test(configurator_net_interface_windows_test SOURCES test_net_interface_win.cpp
  LINKS ko_configurator_static)
ko_add_test(configurator_host_probes_windows_test SOURCES test_host_probes_win.cpp
  LINKS ko_configurator_static)
ko_add_test(configurator_os_identification_windows_test
  SOURCES test_os_identification_win.cpp ${windows_manifest}
  LINKS ko_configurator_static)
ko_add_test(configurator_windows_inventory_smoke_test
  SOURCES test_windows_inventory_smoke.cpp ${windows_manifest}
  LINKS ko_configurator_static)
