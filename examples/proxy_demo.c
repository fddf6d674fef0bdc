/* Proxy configuration: a policy that uses the configured proxies, with one
 * IPv6 proxy and one proxy that needs credentials, stored in the proxy
 * tables of an encrypted policy database and read back as the network
 * library reads it. */
#define _POSIX_C_SOURCE 200809L
#include "proxy_demo.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <ko/ko_proxy.h>
#include <ko/ko_proxy_db.h>

#include "example_check.h"
#include "ko_database.h"

/* Adds a proxy to the list. */
static int add_proxy(ko_proxy_list_t *list, const char *address, int port, int type,
                     const char *user, const char *password) {
  ko_proxy_t *proxy = NULL;
  int rc = 0;
  CHECK(ko_proxy_create(&proxy));
  rc = ko_proxy_set_address(proxy, address);
  if (rc == KO_OK) rc = ko_proxy_set_port(proxy, port);
  if (rc == KO_OK) rc = ko_proxy_set_protocol_type(proxy, type);
  if (rc == KO_OK) rc = ko_proxy_set_flag(proxy, KO_PROXY_FLAG_GLOBAL);
  if (rc == KO_OK && user != NULL) rc = ko_proxy_set_authentication(proxy, 1, user, password);
  if (rc == KO_OK) rc = ko_proxy_list_add_proxy(list, proxy);
  ko_proxy_release(proxy);
  CHECK(rc);
  return 0;
}

static int print_proxies(ko_proxy_list_t *list) {
  size_t size = 0;
  CHECK(ko_proxy_list_size(list, &size));
  for (size_t i = 0; i < size; ++i) {
    ko_proxy_t *proxy = NULL;
    const char *address = NULL, *user = NULL, *password = NULL;
    int port = 0, type = 0;
    ko_bool_t use_auth = 0;
    CHECK(ko_proxy_list_get_proxy(list, (int)i, &proxy));
    ko_proxy_get_address(proxy, &address);
    ko_proxy_get_port(proxy, &port);
    ko_proxy_get_protocol_type(proxy, &type);
    ko_proxy_get_authentication(proxy, &use_auth, &user, &password);
    printf("    %s port %d type %d%s%s\n", address, port, type, use_auth ? " user " : "",
           use_auth ? user : "");
    ko_proxy_release(proxy);
  }
  return 0;
}

/* Stores the policy and its proxies, then reads both back. */
static int store_and_read(ko_db_t *db) {
  ko_proxy_config_t *config = NULL;
  ko_proxy_list_t *list = NULL;
  const char *exclusion = NULL;
  int usage = 0;

  CHECK(ko_proxy_db_create_schema(db));
  CHECK(ko_proxy_config_create(&config));
  CHECK(ko_proxy_config_set_proxy_usage_type(config, KO_PROXY_USAGE_TYPE_CONFIGURED));
  CHECK(ko_proxy_config_set_bypass_local(config, 1));
  CHECK(ko_proxy_config_set_exclusion_urls(config, "*.corp.example;10.*"));
  CHECK(ko_proxy_config_get_proxy_list(config, &list));
  /* An IPv6 literal is kept in brackets, as URLs need it. */
  if (add_proxy(list, "2001:db8::3128", 3128, KO_PROXY_TYPE_BOTH, NULL, NULL) != 0) return 1;
  if (add_proxy(list, "proxy.example.net", 8080, KO_PROXY_TYPE_HTTP, "agent", "demo") != 0)
    return 1;
  ko_proxy_list_release(list);
  /* The policy row and both proxy rows in one transaction. */
  CHECK(ko_proxy_db_add_proxy_config(db, config));
  ko_proxy_config_release(config);

  config = NULL;
  CHECK(ko_proxy_db_get_proxy_config(db, &config));
  CHECK(ko_proxy_config_get_proxy_usage_type(config, &usage));
  CHECK(ko_proxy_config_get_exclusion_urls(config, &exclusion));
  printf("  stored policy: usage type %d, bypass list \"%s\"\n", usage, exclusion);
  ko_proxy_config_release(config);

  list = NULL;
  CHECK(ko_proxy_db_get_all_proxies(db, KO_PROXY_FLAG_GLOBAL, &list));
  if (list == NULL) {
    fprintf(stderr, "no global proxies read back\n");
    return 1;
  }
  printf("  global proxies, in order of use:\n");
  if (print_proxies(list) != 0) return 1;
  ko_proxy_list_release(list);
  return 0;
}

int demo_proxy(void) {
  /* A demonstration key; the agent's own key comes from its keystore. */
  static const char key[] = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";
  char dir[] = "/tmp/ko_example_XXXXXX";
  char path[128];
  ko_db_t *db = NULL;
  int failed = 0;

  printf("proxy configuration\n");
  if (mkdtemp(dir) == NULL) return 1;
  snprintf(path, sizeof path, "%s/kopolicy.db", dir);
  CHECK(ko_db_open(path, KO_DB_MODE_READ_WRITE_CREATE, &db));
  CHECK(ko_db_key(db, key, sizeof key - 1));
  failed = store_and_read(db);
  ko_db_close(db);
  unlink(path);
  return rmdir(dir) == 0 ? failed : 1;
}
