// Default agent policies: the policy set a new agent starts with, by agent
// mode, stored through the policy service.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ko/ko_configurator.h"
#include "ko_configurator_internal.h"

namespace {

// Tells build under which of its two policy URIs a setting is stored; it is not part of the stored
// data.
enum class policy { general, repository };

// One setting: its value, and whether its failure is passed over.
struct setting {
  policy uri;
  const char *section;
  const char *name;
  // An owned string, since the port values are put together at run time and must outlive the
  // function that made them.
  std::string value;
  // When true, build goes on after a failed store; when false, the same failure ends the whole run
  // before the import.
  bool optional = false;
};

// Makes the full list for one agent from its mode, its ports and the proxy choice. build stores
// the entries in list order, so the order is part of the result.
std::vector<setting> default_settings(const ko_configurator_info_t &info, bool proxy_type) {
  // Only mode 1 counts as network, while bAllowUpdateSecurity below tests for mode 0. Mode 0 gives
  // m "0" and security "1", mode 1 gives "1" and "0", and any other mode gives "0" for both.
  const bool network = info.AgentMode == 1;
  const std::string m = network ? "1" : "0";
  // A port of 0 stands for not set: 0 becomes "8081", while 9000 is stored as "9000". The UDP port
  // works the same way with 8082.
  const std::string http_port = std::to_string(info.HttpPort == 0 ? 8081 : info.HttpPort);
  const std::string udp_port = std::to_string(info.UdpPort == 0 ? 8082 : info.UdpPort);
  const policy g = policy::general;
  const policy r = policy::repository;
  // Each row is URI, section, name, value and, where given, the optional flag. Rows with m switch
  // a service on only in network mode; policy, scheduler and logger are on in every mode.
  // RelayService stays off in both, and only its EnableClient follows m. The RepositoryService row
  // IsInstalled must stay ahead of IsEnabled, because build skips the second until the first has
  // been stored.
  return {
      {g, "General", "ShowAgentUI", "1", true},
      {g, "General", "bAllowUpdateSecurity", info.AgentMode == 0 ? "1" : "0"},
      {g, "General", "ShowRebootUI", "0"},
      {g, "General", "RebootTimeOut", "-1"},
      {g, "General", "ExtensionVersion", "5.0.0"},
      {g, "General", "ForceInstall", "0"},
      {g, "General", "IsTestCertAuthenticationEnabled", "0"},
      {g, "General", "ReduceProcessPriority", "1"},
      {g, "PropertyService", "IsInstalled", "1"},
      {g, "PropertyService", "IsEnabled", m},
      {g, "PropertyService", "PropertyVersion", "0"},
      {g, "PropertyService", "PropertyCollectionTimeout", "60"},
      {g, "PropertyService", "PropertyCollectSessionTimeout", "1"},
      {g, "PropertyService", "PropertyCollectFullProps", "1"},
      {g, "PropertyService", "PropertyCollectionIfDelayByDays", "1"},
      {g, "PolicyService", "IsInstalled", "1"},
      {g, "PolicyService", "IsEnabled", "1"},
      {g, "PolicyService", "PolicyEnforcementTimeout", "60"},
      {g, "EventService", "IsInstalled", "1"},
      {g, "EventService", "IsEnabled", m},
      {g, "EventService", "EventUploadTimeout", "5"},
      {g, "EventService", "EventFilterVersion", "0"},
      {g, "EventService", "EventFilteredList", "0"},
      {g, "EventService", "EventIsEnabledPriorityForward", "1"},
      {g, "EventService", "EventUploadThreshold", "10"},
      {g, "EventService", "EventPriorityLevel", "3"},
      {g, "SchedulerService", "IsInstalled", "1"},
      {g, "SchedulerService", "IsEnabled", "1"},
      {g, "AHService", "IsInstalled", "1"},
      {g, "AHService", "IsEnabled", m},
      {g, "AHService", "CipherSuiteList5RSA",
       "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:EDH-RSA-AES256-SHA256:EDH-RSA-"
       "AES128-SHA256:EDH-RSA-AES256-SHA:AES128-SHA"},
      {g, "AHService", "CipherSuiteList5Openssl",
       "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-SHA256:DHE-RSA-"
       "AES128-SHA256:DHE-RSA-AES256-SHA:AES128-SHA"},
      {g, "CSService", "IsEnabled", "1"},
      {g, "LoggerService", "IsInstalled", "1"},
      {g, "LoggerService", "IsEnabled", "1"},
      {g, "LoggerService", "LogFormatPattern", "%d %+t %p(%P.%T) %f.%s: %m"},
      {g, "LoggerService", "LogFilterPattern", "*.Trace"},
      {g, "LoggerService", "LogSizeLimit", "2"},
      {g, "LoggerService", "LogEnableRollover", "1"},
      {g, "LoggerService", "LogMaxRollover", "1"},
      {g, "LoggerService", "IsApplicationLogEnabled", "1"},
      {g, "LoggerService", "IsRemoteLogEnabled", "0"},
      {g, "LoggerService", "IsLogRecordingEnabled", "0"},
      {g, "LoggerService", "LogRecordsSize", "200"},
      {g, "LanguageOptions", "bEnableAgentLangSelection", "0"},
      {g, "LanguageOptions", "AgentLanguage", "0000"},
      {g, "CryptoService", "IsInstalled", "1"},
      {g, "CryptoService", "IsEnabled", "1"},
      {g, "CompatService", "IsInstalled", "1"},
      {g, "CompatService", "IsEnabled", "1"},
      {g, "SensorService", "IsInstalled", "1"},
      {g, "SensorService", "IsEnabled", "1"},
      {g, "DatachannelService", "IsInstalled", "1"},
      {g, "DatachannelService", "IsEnabled", m},
      {g, "RepositoryService", "IsInstalled", "1", true},
      {g, "RepositoryService", "IsEnabled", "1", true},  // only after IsInstalled
      {r, "Advanced", "uiFindNearestMethod", network ? "0" : "2", true},
      {r, "Advanced", "nMaxHopLimit", "15", true},
      {r, "Advanced", "nMaxPingTimeout", "30", true},
      {r, "Advanced", "OverwriteClientSites", "0", true},
      {r, "ProxySettings", "uiUseProxyType", proxy_type ? "2" : "1", true},
      {r, "ProxySettings", "bAllowUserToConfigureProxy", "0", true},
      {r, "ProxySettings", "bBypassLocalAddress", "0", true},
      {g, "UpdaterService", "IsInstalled", "1"},
      {g, "UpdaterService", "IsEnabled", "1"},
      {g, "UpdaterService", "EnableRebootUI", "0"},
      {g, "UpdaterService", "RebootTimeout", "-1"},
      {g, "UpdaterService", "EnableDatDowngrade", "0"},
      {g, "UpdaterService", "EnableExeAfterUpdate", "0"},
      {g, "HttpServerService", "IsInstalled", "1"},
      {g, "HttpServerService", "IsEnabled", m},
      {g, "HttpServerService", "HttpServerPort", http_port},
      {g, "HttpServerService", "IsAgentPingEnabled", "1"},
      {g, "HttpServerService", "IsLazyCachingEnabled", "0"},
      {g, "HttpServerService", "IsSuperAgentEnabled", "0"},
      {g, "HttpServerService", "IsSuperAgentRepositoryEnabled", "0"},
      {g, "HttpServerService", "IsListenToORXServerOnly", "0"},
      {g, "HttpServerService", "RepositorySyncInterval", "30"},
      {g, "HttpServerService", "VirtualDirectoryUnix", "DEFAULT"},
      {g, "HttpServerService", "DiskQuota", "1"},
      {g, "HttpServerService", "ContentLongevity", "1"},
      {g, "HttpServerService", "SAConcurrentConnectionsLimit", "1024"},
      {g, "P2pService", "IsInstalled", "1"},
      {g, "P2pService", "IsEnabled", m},
      {g, "P2pService", "EnableServing", m},
      {g, "P2pService", "EnableClient", m},
      {g, "P2pService", "DiskQuota", "512"},
      {g, "P2pService", "ContentLongevity", "1"},
      {g, "P2pService", "P2pRepoPathUnix", "DEFAULT"},
      {g, "P2pService", "ConcurrentConnectionsLimit", "10"},
      {g, "UdpService", "IsInstalled", "1"},
      {g, "UdpService", "IsEnabled", m},
      {g, "UdpService", "UdpMulticastAddress", "ff08::2"},
      {g, "UdpService", "UdpBroadcastPort", udp_port},
      {g, "UdpService", "IsBroadcastPingEnabled", "1"},
      {g, "RelayService", "IsInstalled", "1"},
      {g, "RelayService", "IsEnabled", "0"},
      {g, "RelayService", "EnableClient", m},
      {g, "RelayService", "RelayMulticastAddress", "ff08::2"},
      {g, "RelayService", "RelayServerPort", "8083"},
      {g, "RelayService", "ConcurrentConnectionsLimit", "1024"},
      {g, "StatsService", "IsInstalled", "1"},
      {g, "StatsService", "IsEnabled", m},
      {g, "BranchSelection", "NumberOfItems", "0", true},
      {g, "BranchSelection", "IsDefaultBranchSelected", "1", true},
      {g, "BranchSelection", "DefaultBranch", "Current"},
  };
}

// Uses the category as the type too. When a setter fails, the URI already created stays in *uri,
// and the caller has to release it even though the result is an error.
int make_uri(ko_policy_uri_t **uri, const char *category) {
  int rc = ko_policy_uri_create(uri);
  if (rc == KO_OK) rc = ko_policy_uri_set_feature(*uri, "ORXAGENTMETA");
  if (rc == KO_OK) rc = ko_policy_uri_set_category(*uri, category);
  if (rc == KO_OK) rc = ko_policy_uri_set_type(*uri, category);
  if (rc == KO_OK) rc = ko_policy_uri_set_name(*uri, "My Default");
  return rc;
}

// Wraps the value in a variant for the length of one call. The variant is released whether or not
// the bag took the value, and the result of the store is what build judges.
int set_string(ko_policy_bag_t *bag, ko_policy_uri_t *uri, const setting &s) {
  ko_variant_t *value = nullptr;
  int rc = ko_variant_create_from_string(s.value.data(), s.value.size(), &value);
  if (rc != KO_OK) return rc;
  rc = ko_policy_bag_set_value(bag, uri, s.section, s.name, value);
  ko_variant_release(value);
  return rc;
}

// Collects the settings in a bag and imports it in one go. Whatever it creates goes into the
// caller's pointers at once, so an early return leaks nothing: configure_default_agent_policies
// releases what is there.
int build(ko_configurator_t *configurator, ko_bool_t proxy_type, ko_db_t *policy_db,
          ko_policy_uri_t *agent, ko_policy_uri_t **general, ko_policy_uri_t **repository,
          ko_policy_bag_t **bag) {
  ko_policy_bag_t *existing = nullptr;
  // The lookup serves only to learn whether policies exist, so the bag found is released at once.
  // A failed lookup counts as none found, and the defaults are then written. With policies
  // present, AgentModeChanged 0 ends here with KO_OK and nothing written, while any other value
  // makes the set anew for the current mode.
  if (get_agent_policies(agent, policy_db, &existing) == KO_OK && existing != nullptr) {
    ko_policy_bag_release(existing);
    // Present already, and the agent mode is what they were made for.
    if (configurator->info.AgentModeChanged == 0) return KO_OK;
  }
  int rc = ko_policy_bag_create(bag);
  if (rc == KO_OK) rc = make_uri(general, "General");
  if (rc == KO_OK) rc = make_uri(repository, "Repository");
  if (rc != KO_OK) return rc;
  // Remembers that the RepositoryService section was accepted. Both its rows are optional, so
  // without this flag a failed IsInstalled would be passed over and IsEnabled stored alone.
  bool repository_installed = false;
  for (const setting &s : default_settings(configurator->info, proxy_type != 0)) {
    const bool repository_enabled =
        std::strcmp(s.section, "RepositoryService") == 0 && std::strcmp(s.name, "IsEnabled") == 0;
    // Example: IsInstalled fails, the flag stays false, and the IsEnabled row is skipped without
    // an error. If IsInstalled was stored, the row goes through like the others.
    if (repository_enabled && !repository_installed) continue;
    const int set = set_string(*bag, s.uri == policy::general ? *general : *repository, s);
    if (set == KO_OK && std::strcmp(s.section, "RepositoryService") == 0)
      repository_installed = true;
    // Leaves before the import, so a failed required setting means that nothing of this bag
    // reaches the policy database.
    if (set != KO_OK && !s.optional) return set;
  }
  // The only step here that writes to the database, reached once all required settings are in the
  // bag.
  return ko_import_policies(policy_db, agent, *bag);
}

}  // namespace

// Writes the default policies for the configurator's current mode and ports, so these must be set
// before the call. Policies already stored are left alone unless the agent mode has changed.
extern "C" KO_API int configure_default_agent_policies(ko_configurator_t *configurator,
                                                       ko_bool_t proxy_type) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Reads the slot directly and opens nothing. The policy database must have been opened before,
  // through a datastore request for that kind, or the call ends with KO_ERROR_BAD_ARGUMENT.
  ko_db_t *policy_db = configurator->db[KO_CONFIGURATOR_DB_POLICY];
  if (policy_db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Declared outside the try block and set to null, so the releases at the end can tell what was
  // made, also after an exception.
  ko_policy_uri_t *agent = nullptr;
  ko_policy_uri_t *general = nullptr;
  ko_policy_uri_t *repository = nullptr;
  ko_policy_bag_t *bag = nullptr;
  int rc;
  // The settings list allocates strings and a vector, which may throw. The exception is turned
  // into a result code here because it must not leave a function with C linkage.
  try {
    rc = ko_policy_uri_create(&agent);
    if (rc == KO_OK) rc = ko_policy_uri_set_software_id(agent, ko::configurator::kAgentSoftwareId);
    if (rc == KO_OK)
      rc = build(configurator, proxy_type, policy_db, agent, &general, &repository, &bag);
  } catch (const std::bad_alloc &) {
    rc = KO_ERROR_NO_MEMORY;
  }
  // Reached on success, error and exception alike. What was created last is released first, and
  // objects that were never made are skipped.
  if (bag != nullptr) ko_policy_bag_release(bag);
  if (repository != nullptr) ko_policy_uri_release(repository);
  if (general != nullptr) ko_policy_uri_release(general);
  if (agent != nullptr) ko_policy_uri_release(agent);
  return rc;
}
