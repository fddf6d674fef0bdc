# The Windows bodies of the application registry store and of the firewall
# rules, with the code they share with Linux, as an internal archive until
# the configurator library joins the Windows build.
set(src ${PROJECT_SOURCE_DIR}/src/core/configurator)
add_library(ko_configurator_registry_win STATIC
  ${src}/ko_registry_store.cpp
  ${src}/ko_registry_store_win.cpp
  ${src}/ko_firewall_rules.cpp
  ${src}/ko_firewall_rules_win.cpp)
target_compile_definitions(ko_configurator_registry_win PUBLIC KO_STATIC)
target_include_directories(ko_configurator_registry_win PUBLIC ${PROJECT_SOURCE_DIR}/include
                                                               ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ko_configurator_registry_win PRIVATE ko_warnings)
target_link_libraries(ko_configurator_registry_win PUBLIC ko_datastore ko_variant ko_utils
                      ko_common advapi32)
ko_add_test(configurator_registry_win_test
  SOURCES test_registry_store_win.cpp test_firewall_rules_win.cpp
  LINKS ko_configurator_registry_win)
