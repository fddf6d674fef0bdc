// Firewall exception rules of the agent's programs, kept for the agent's
// firewall component: ten constant rules and two that carry the agent's
// ports, with an identifier renewed whenever one of those two changes.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "ko/ko_configurator.h"
#include "ko_firewall_rules_internal.h"
#include "ko_utils_uuid.h"

namespace ko::configurator::firewall {

std::string join(const std::string &folder, char separator, const char *name) {
  std::string path = folder;
  if (path.empty() || path.back() != separator) path += separator;
  return path + name;
}

}  // namespace ko::configurator::firewall

namespace {

using namespace ko::configurator::firewall;

// The agent's paths, taken from the first configurator that asks and kept
// for the process.
struct cached_paths {
  std::mutex lock;
  bool known = false;
  agent_paths paths;
};

agent_paths take_paths(ko_configurator_t *configurator) {
  static cached_paths cache;
  std::lock_guard<std::mutex> hold(cache.lock);
  if (!cache.known) {
    ko_configurator_paths_t given{};
    if (configurator->methods->get_paths(configurator, &given) == KO_OK) {
      cache.paths.install = given.install_path != nullptr ? given.install_path : "";
      cache.paths.data = given.data_path != nullptr ? given.data_path : "";
      cache.known = true;
    }
  }
  return cache.paths;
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
// break would end the stored entry.
bool is_field_text(const char *text) {
  return std::strpbrk(text, ",\r\n") == nullptr;
}

constexpr const char *kRulesSection = "FirewallRules";

std::string rule_key(int number) {
  return "Rule_" + std::to_string(number);
}

// The rules of the platform's rule datastore, released by finish (or, when
// an error came first, by the destructor).
class rule_store {
 public:
  explicit rule_store(ko_ds_t *ds) : ds_(ds) {}
  rule_store(const rule_store &) = delete;
  rule_store &operator=(const rule_store &) = delete;
  ~rule_store() {
    if (ds_ != nullptr) ko_ds_database_release(ds_);
  }
  // The stored text of "Rule_<number>", or nothing.
  std::optional<std::string> rule(int number) {
    ko_buffer_t *stored = nullptr;
    if (ko_ds_get_str(ds_, kRulesSection, rule_key(number).c_str(), &stored) != KO_OK) {
      return std::nullopt;
    }
    const char *text = nullptr;
    size_t len = 0;
    std::optional<std::string> value;
    if (ko_buffer_get_string(stored, &text, &len) == KO_OK && text != nullptr) value = text;
    ko_buffer_release(stored);
    return value;
  }
  int set_rule(int number, const std::string &text) {
    return ko_ds_set_str(ds_, kRulesSection, rule_key(number).c_str(), text.c_str(), text.size());
  }
  // Ends the use of the store: the release's code (an ini file is written
  // back then).
  int finish() {
    ko_ds_t *ds = ds_;
    ds_ = nullptr;
    return ko_ds_database_release(ds);
  }

 private:
  ko_ds_t *ds_;
};

int open_rule_store(const agent_paths &paths, std::unique_ptr<rule_store> &out) {
  ko_ds_t *ds = nullptr;
  const int rc = open_rule_datastore(paths, &ds);
  if (rc != KO_OK) return rc;
  out = std::make_unique<rule_store>(ds);
  return KO_OK;
}

// Stores the identifier of a new rule set.
int store_identifier(const agent_paths &paths, const std::string &identifier) {
  ko_ds_t *ds = nullptr;
  int rc = open_identifier_datastore(paths, &ds);
  if (rc != KO_OK) return rc;
  rc = ko_ds_set_str(ds, "Identifier", "GUID", identifier.c_str(), identifier.size());
  const int released = ko_ds_database_release(ds);
  return rc != KO_OK ? rc : released;
}

// Writes the text unless the stored rule is exactly it; *written tells
// whether a write was made.
int store_if_changed(rule_store &store, int number, const std::string &text, bool *written) {
  if (std::optional<std::string> stored = store.rule(number); stored && *stored == text) {
    return KO_OK;
  }
  *written = true;
  return store.set_rule(number, text);
}

int finish(rule_store &store, int rc) {
  const int finished = store.finish();
  return rc != KO_OK ? rc : finished;
}

}  // namespace

extern "C" {

KO_API int ko_firewall_exceptions_add_constant_rules(ko_configurator_t *configurator) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    const agent_paths paths = take_paths(configurator);
    std::unique_ptr<rule_store> store;
    int rc = open_rule_store(paths, store);
    if (rc != KO_OK) return rc;
    const struct {
      int number;
      const char *text;
      program which;
    } rules[] = {
        {1, "Allow Agent HTTP Server,%s,0,,,,,1", program::common_service},
        {2, "Allow Agent UDP Client,%s,1,,,,,1", program::common_service},
        {5, "Allow Agent Compat Relay Discovery,%s,1,,,,8083,0", program::common_service},
        {6, "Allow Agent TCP Traffic,%s,0,,,,,1", program::service},
        {7, "Allow Agent UDP Traffic,%s,1,,,,,1", program::service},
        {8, "Allow Agent Provisioning,%s,0,,,,,1", program::config},
        {9, "Allow Agent Updater Engine TCP Traffic,%s,0,,,,,1", program::updater_engine},
        {10, "Allow Agent Updater Engine UDP Traffic,%s,1,,,,,1", program::updater_engine},
        {11, "Allow Agent Repository Mirror,%s,0,,,,,1", program::repository_mirror},
        {12, "Allow Agent Provisioning,%s,0,,,,,1", program::config_command},
    };
    for (const auto &rule : rules) {
      const int set =
          store->set_rule(rule.number, format_rule(rule.text, program_path(paths, rule.which), ""));
      if (rc == KO_OK) rc = set;
    }
    return finish(*store, rc);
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
    const agent_paths paths = take_paths(configurator);
    std::unique_ptr<rule_store> store;
    int rc = open_rule_store(paths, store);
    if (rc != KO_OK) return rc;
    const std::string program = program_path(paths, program::common_service);
    bool written = false;
    rc = store_if_changed(
        *store, 3, format_rule("Allow Agent Wakeup,%s,0,,,,%s,0", program, http_port), &written);
    const int udp = store_if_changed(
        *store, 4, format_rule("Allow Agent UDP Discovery,%s,1,,,,%s,0", program, udp_port),
        &written);
    if (rc == KO_OK) rc = udp;
    rc = finish(*store, rc);
    store.reset();
    if (!written) return rc;
    // A new identifier tells the firewall component that the rule set
    // changed.
    char guid[KO_UUID_TEXT_LENGTH + 3] = {};
    int id = ko_uuid_generate(guid, sizeof guid);
    if (id == KO_OK) id = store_identifier(paths, guid);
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
