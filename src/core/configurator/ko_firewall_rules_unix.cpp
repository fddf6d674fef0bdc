// Firewall exception rules of the agent's programs, kept in
// "ko_firewall_rules.ini" of the data path for the agent's firewall
// component: ten constant rules and two that carry the agent's ports, with
// an identifier renewed whenever one of those two changes.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ko/ko_configurator.h"
#include "ko/ko_ds_ini.h"
#include "ko_configurator_internal.h"
#include "ko_utils_uuid.h"

namespace {

constexpr char kSeparator = '/';
constexpr const char *kSection = "FirewallRules";

// The agent's install and data paths, taken from the first configurator
// that asks and kept for the process.
struct agent_paths {
  std::mutex lock;
  bool known = false;
  std::string install;
  std::string data;
};

agent_paths &cached_paths() {
  static agent_paths paths;
  return paths;
}

void take_paths(ko_configurator_t *configurator, std::string *install, std::string *data) {
  agent_paths &paths = cached_paths();
  std::lock_guard<std::mutex> hold(paths.lock);
  if (!paths.known) {
    ko_configurator_paths_t given{};
    if (configurator->methods->get_paths(configurator, &given) == KO_OK) {
      paths.install = given.install_path;
      paths.data = given.data_path;
      paths.known = true;
    }
  }
  *install = paths.install;
  *data = paths.data;
}

std::string join(const std::string &folder, const char *name) {
  std::string path = folder;
  if (path.empty() || path.back() != kSeparator) path += kSeparator;
  return path + name;
}

// The bin folder is always install path, '/', "bin", even when the install
// path ends with '/'.
std::string bin_folder(const std::string &install) {
  return install + kSeparator + "bin";
}

std::string format_rule(const char *format, const std::string &program, const char *port) {
  std::string text;
  const int n = std::snprintf(nullptr, 0, format, program.c_str(), port);
  if (n < 0) return text;
  text.resize(static_cast<size_t>(n) + 1);
  std::snprintf(text.data(), text.size(), format, program.c_str(), port);
  text.resize(static_cast<size_t>(n));
  return text;
}

// Texts that become fields of a rule: a ',' would add a field and a line
// break would end the ini entry.
bool is_field_text(const char *text) {
  return std::strpbrk(text, ",\r\n") == nullptr;
}

int open_rules(const std::string &data, ko_ds_t **ds) {
  return ko_ds_ini_open(join(data, "ko_firewall_rules.ini").c_str(), 1, ds);
}

int store_rule(ko_ds_t *ds, int number, const std::string &text) {
  const std::string key = "Rule_" + std::to_string(number);
  return ko_ds_set_str(ds, kSection, key.c_str(), text.c_str(), text.size());
}

// Writes the text unless the stored rule is exactly it; *written tells
// whether a write was made.
int store_if_changed(ko_ds_t *ds, int number, const std::string &text, bool *written) {
  const std::string key = "Rule_" + std::to_string(number);
  ko_buffer_t *stored = nullptr;
  if (ko_ds_get_str(ds, kSection, key.c_str(), &stored) == KO_OK) {
    const char *old = nullptr;
    size_t len = 0;
    const bool same = ko_buffer_get_string(stored, &old, &len) == KO_OK && old != nullptr &&
                      std::string(old, std::strlen(old)) == text;
    ko_buffer_release(stored);
    if (same) return KO_OK;
  }
  *written = true;
  return store_rule(ds, number, text);
}

// Releases the rule store, whose release writes the file; the first
// failure of the rules or of the write is the result.
int finish(ko_ds_t *ds, int rc) {
  const int written = ko_ds_ini_release(ds);
  return rc != KO_OK ? rc : written;
}

}  // namespace

extern "C" {

KO_API int ko_firewall_exceptions_add_constant_rules(ko_configurator_t *configurator) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::string install, data;
    take_paths(configurator, &install, &data);
    ko_ds_t *ds = nullptr;
    int rc = open_rules(data, &ds);
    if (rc != KO_OK) return rc;
    const std::string bin = bin_folder(install);
    const struct {
      int number;
      const char *text;
      const char *program;
    } rules[] = {
        {1, "Allow Agent HTTP Server,%s,0,,,,,1", "kocmnsvc"},
        {2, "Allow Agent UDP Client,%s,1,,,,,1", "kocmnsvc"},
        {5, "Allow Agent Compat Relay Discovery,%s,1,,,,8083,0", "kocmnsvc"},
        {6, "Allow Agent TCP Traffic,%s,0,,,,,1", "kosvc"},
        {7, "Allow Agent UDP Traffic,%s,1,,,,,1", "kosvc"},
        {8, "Allow Agent Provisioning,%s,0,,,,,1", "koconfig"},
        {9, "Allow Agent Updater Engine TCP Traffic,%s,0,,,,,1", "Pax_InUse"},
        {10, "Allow Agent Updater Engine UDP Traffic,%s,1,,,,,1", "Pax_InUse"},
        {11, "Allow Agent Repository Mirror,%s,0,,,,,1", "korepomirror"},
        {12, "Allow Agent Provisioning,%s,0,,,,,1", "koconfigcmd"},
    };
    for (const auto &rule : rules) {
      const int set =
          store_rule(ds, rule.number, format_rule(rule.text, join(bin, rule.program), ""));
      if (rc == KO_OK) rc = set;
    }
    return finish(ds, rc);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

KO_API int ko_firewall_exceptions_add_dynamic_rules(ko_configurator_t *configurator,
                                                    const char *http_port, const char *udp_port) {
  if (configurator == nullptr || http_port == nullptr || udp_port == nullptr ||
      !is_field_text(http_port) || !is_field_text(udp_port))
    return KO_ERROR_BAD_ARGUMENT;
  try {
    std::string install, data;
    take_paths(configurator, &install, &data);
    ko_ds_t *ds = nullptr;
    int rc = open_rules(data, &ds);
    if (rc != KO_OK) return rc;
    const std::string program = join(bin_folder(install), "kocmnsvc");
    bool written = false;
    rc = store_if_changed(ds, 3, format_rule("Allow Agent Wakeup,%s,0,,,,%s,0", program, http_port),
                          &written);
    const int udp = store_if_changed(
        ds, 4, format_rule("Allow Agent UDP Discovery,%s,1,,,,%s,0", program, udp_port), &written);
    if (rc == KO_OK) rc = udp;
    rc = finish(ds, rc);
    if (!written) return rc;
    // A new identifier tells the firewall component that the rule set
    // changed.
    char guid[KO_UUID_TEXT_LENGTH + 3] = {};
    int id = ko_uuid_generate(guid, sizeof guid);
    if (id == KO_OK) id = open_rules(data, &ds);
    if (id == KO_OK)
      id = finish(ds, ko_ds_set_str(ds, "Identifier", "GUID", guid, std::strlen(guid)));
    return rc != KO_OK ? rc : id;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

KO_API int ko_firewall_exceptions_remove_constant_rules(void) {
  return KO_OK;
}
KO_API int ko_firewall_exceptions_remove_dynamic_rules(void) {
  return KO_OK;
}

}  // extern "C"
