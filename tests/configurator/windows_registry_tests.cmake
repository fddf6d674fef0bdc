# The Windows bodies of the application registry store and of the firewall
# rules over registry trees of their own, which the tests put in place of
# the agent's keys inside the library's objects.
ko_add_test(configurator_registry_win_test
  SOURCES test_registry_store_win.cpp test_firewall_rules_win.cpp
  LINKS ko_configurator_static)
