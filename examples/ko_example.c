/* What the runtime does, end to end, from a plain C program:
 * - a settings table of variants, read back through width-tolerant getters;
 * - the table as MessagePack, read back chunk by chunk;
 * - an ini text such as the bus's discovery file, parsed;
 * - a rotating log written in a temporary folder;
 * - settings kept in an encrypted database, an ini file and an XML file
 *   through the one datastore interface;
 * - a proxy policy and its proxies stored in an encrypted policy database
 *   and read back;
 * - a request to a server and a publication to a subscriber on the bus, in
 *   one process and then across processes through the broker;
 * - a key kept in the encrypted keystore, a manifest signed with it, and a
 *   signed manifest authenticated against the certificate and CRL stores;
 * - this host's inventory and a product scan of an application registry;
 * - an agent tree provisioned by the agent configurator, with its effective
 *   proxy configuration read back;
 * - a file fetched over HTTP from a local server on an event loop. */
#include <stdio.h>
#include <string.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ko/ko_datastore.h>
#include <ko/ko_deserializer.h>
#include <ko/ko_ds_database.h>
#include <ko/ko_ds_ini.h>
#include <ko/ko_ds_xml.h>
#include <ko/ko_file_logger.h>
#include <ko/ko_ini_parser.h>
#include <ko/ko_logger.h>
#include <ko/ko_serializer.h>
#include <ko/ko_variant.h>

#include "bus_demo.h"
#include "configurator_demo.h"
#include "crypto_demo.h"
#include "example_check.h"
#include "inventory_demo.h"
#include "ko_database.h"
#include "network_demo.h"
#include "proxy_demo.h"

static int print_entry(const char *key, ko_variant_t *value, void *cb_data, ko_bool_t *stop) {
  ko_vartype_t type = KO_VARTYPE_NULL;
  const char *text = NULL;
  int64_t number = 0;
  (void)cb_data;
  (void)stop;
  ko_variant_get_type(value, &type);
  if (ko_variant_get_string(value, &text) == KO_OK) {
    printf("  %-12s type %2d  \"%s\"\n", key, type, text);
  } else if (ko_variant_get_int64(value, &number) == KO_OK) {
    printf("  %-12s type %2d  %lld\n", key, type, (long long)number);
  } else {
    printf("  %-12s type %2d\n", key, type);
  }
  return KO_OK;
}

static ko_table_t *g_settings = NULL;

static int demo_variants(void) {
  ko_table_t *settings = NULL;
  ko_array_t *ports = NULL;
  ko_variant_t *v = NULL;
  ko_variant_t *got = NULL;
  uint16_t port = 0;
  int8_t small = 0;
  size_t count = 0;

  printf("variants and tables\n");
  CHECK(ko_table_create(&settings));
  CHECK(ko_variant_create_from_string("agent-01", 100, &v));
  CHECK(ko_table_add_entry(settings, "host", v));
  ko_variant_release(v);
  CHECK(ko_variant_create_from_uint64(8443, &v));
  CHECK(ko_table_add_entry(settings, "port", v));
  ko_variant_release(v);
  CHECK(ko_variant_create_from_int32(-3, &v));
  CHECK(ko_table_add_entry(settings, "Offset", v));
  ko_variant_release(v);

  CHECK(ko_array_create(&ports));
  for (int i = 0; i < 3; ++i) {
    CHECK(ko_variant_create_from_uint16((uint16_t)(8080 + i), &v));
    CHECK(ko_array_push(ports, v));
    ko_variant_release(v);
  }
  CHECK(ko_variant_create_from_array(ports, &v));
  CHECK(ko_table_add_entry(settings, "listen", v));
  ko_variant_release(v);
  ko_array_release(ports);

  /* Keys walk in byte order: upper case before lower case. */
  CHECK(ko_table_foreach(settings, print_entry, NULL));

  /* A number written as uint64 reads back at any width that holds it. */
  CHECK(ko_table_get_value(settings, "port", &got));
  CHECK(ko_variant_get_uint16(got, &port));
  printf("  port read as uint16: %u; as int8: %s\n", port,
         ko_variant_get_int8(got, &small) == KO_ERROR_CONDITION_FAILED ? "refused (does not fit)"
                                                                       : "accepted");
  ko_variant_release(got);
  CHECK(ko_table_size(settings, &count));
  printf("  %zu entries\n", count);
  g_settings = settings; /* kept for the serialization demo */
  return 0;
}

static int demo_serialization(void) {
  ko_serializer_t *writer = NULL;
  ko_deserializer_t *reader = NULL;
  ko_variant_t *v = NULL;
  ko_variant_t *back = NULL;
  const char *bytes = NULL;
  size_t size = 0;
  ko_bool_t equal = 0;
  int rc = 0;

  printf("MessagePack\n");
  CHECK(ko_variant_create_from_table(g_settings, &v));
  CHECK(ko_serializer_create(&writer));
  CHECK(ko_serializer_add_variant(writer, v));
  CHECK(ko_serializer_get(writer, &bytes, &size));
  printf("  the table is %zu bytes:", size);
  for (size_t i = 0; i < size && i < 16; ++i) printf(" %02x", (unsigned char)bytes[i]);
  printf(" ...\n");

  /* Bytes arrive in small chunks, as from a pipe: the reader waits (402)
   * until the object is complete. */
  CHECK(ko_deserializer_create(&reader));
  for (size_t off = 0; off < size; off += 7) {
    size_t n = size - off < 7 ? size - off : 7;
    CHECK(ko_deserializer_put(reader, bytes + off, n));
    rc = ko_deserializer_get_next(reader, &back);
    if (rc != KO_ERROR_DESERIALIZE_NEED_MORE_DATA) break;
  }
  CHECK(rc);
  CHECK(ko_variant_is_equal(v, back, &equal));
  printf("  read back in 7-byte chunks: %s\n", equal ? "equal" : "DIFFERENT");
  ko_variant_release(back);
  ko_variant_release(v);
  ko_deserializer_destroy(reader);
  ko_serializer_destroy(writer);
  ko_table_release(g_settings);
  return equal ? 0 : 1;
}

static int print_ini(const char *section, const char *key, const char *value, void *user) {
  (void)user;
  printf("  [%s] %s = %s\n", section, key, value);
  return 0;
}

static int demo_ini(void) {
  char text[] =
      "# discovery file\r\n"
      "[MsgBus]\r\n"
      "  msgbus_broker_pid =  4242  \r\n"
      "msgbus_broker_id=/var/Quarno/.msgbus/broker\r\n";
  printf("ini parser\n");
  CHECK(ko_ini_parser_start(text, strlen(text), print_ini, NULL));
  return 0;
}

static int demo_logging(void) {
  char dir[] = "/tmp/ko_example_XXXXXX";
  ko_logger_t *logger = NULL;
  ko_file_logger_policy_t policy = {1, NULL, 1, 1, NULL, 2};
  char line[512];
  FILE *f = NULL;

  printf("rotating file log\n");
  if (mkdtemp(dir) == NULL) return 1;
  CHECK(ko_file_logger_create(dir, "example", NULL, &logger));
  CHECK(ko_file_logger_set_policy(logger, &policy));
  for (int i = 0; i < 3; ++i) {
    ko_log(logger, KO_LOG_SEV_INFO, "example", __FILE__, __LINE__, __func__,
           "settings written, round %d", i + 1);
  }
  ko_file_logger_release(logger);

  snprintf(line, sizeof line, "%s/example.log", dir);
  f = fopen(line, "r");
  if (f == NULL) return 1;
  while (fgets(line, sizeof line, f) != NULL) printf("  %s", line);
  fclose(f);
  snprintf(line, sizeof line, "%s/example.log", dir);
  unlink(line);
  return rmdir(dir) == 0 ? 0 : 1;
}

/* Writes two settings through the datastore interface and reads them back. */
static int store_and_read(const char *label, ko_ds_t *ds) {
  ko_buffer_t *text = NULL;
  const char *str = NULL;
  size_t len = 0;
  int32_t port = 0;
  CHECK(ko_ds_set_str(ds, "Agent\\Server", "Host", "mgmt.example.net", 100));
  CHECK(ko_ds_set_int(ds, "Agent\\Server", "Port", 8443));
  CHECK(ko_ds_get_str(ds, "Agent\\Server", "Host", &text));
  CHECK(ko_ds_get_int32(ds, "Agent\\Server", "Port", &port));
  CHECK(ko_buffer_get_string(text, &str, &len));
  printf("  %-9s Agent\\Server: Host=%s Port=%d\n", label, str, port);
  ko_buffer_release(text);
  return 0;
}

static void show_file(const char *path) {
  char line[256];
  FILE *f = fopen(path, "r");
  if (f == NULL) return;
  while (fgets(line, sizeof line, f) != NULL) printf("      | %s", line);
  fclose(f);
}

static int demo_datastore(void) {
  /* A demonstration key; the agent's own key comes from its keystore. */
  static const char key[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  char dir[] = "/tmp/ko_example_XXXXXX";
  char path[128];
  ko_db_t *db = NULL;
  ko_ds_t *ds = NULL;

  printf("datastore\n");
  if (mkdtemp(dir) == NULL) return 1;

  snprintf(path, sizeof path, "%s/settings.db", dir);
  CHECK(ko_db_open(path, KO_DB_MODE_READ_WRITE_CREATE, &db));
  CHECK(ko_db_key(db, key, sizeof key - 1));
  CHECK(ko_ds_database_create(db, "SETTINGS", &ds));
  if (store_and_read("database", ds) != 0) return 1;
  ko_ds_database_release(ds);
  ko_db_close(db);
  unlink(path);

  snprintf(path, sizeof path, "%s/settings.ini", dir);
  CHECK(ko_ds_ini_open(path, 1, &ds));
  if (store_and_read("ini", ds) != 0) return 1;
  ko_ds_ini_release(ds); /* written back here */
  show_file(path);
  unlink(path);

  snprintf(path, sizeof path, "%s/settings.xml", dir);
  CHECK(ko_ds_xml_open(path, &ds));
  if (store_and_read("xml", ds) != 0) return 1;
  ko_ds_database_release(ds);
  unlink(path);
  return rmdir(dir) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--bus-peer") == 0) return run_bus_peer(argv[2]);
  if (argc == 3 && strcmp(argv[1], "--configurator-agent") == 0)
    return run_configurator_agent(argv[2]);
  if (argc == 3 && strcmp(argv[1], "--agent-service") == 0) return run_agent_service(argv[2]);
  if (demo_variants() != 0) return 1;
  if (demo_serialization() != 0) return 1;
  if (demo_ini() != 0) return 1;
  if (demo_logging() != 0) return 1;
  if (demo_datastore() != 0) return 1;
  if (demo_proxy() != 0) return 1;
  if (demo_bus_in_process() != 0) return 1;
  if (demo_bus_across_processes(argv[0]) != 0) return 1;
  if (demo_crypto() != 0) return 1;
  if (demo_inventory() != 0) return 1;
  if (demo_configurator(argv[0]) != 0) return 1;
  if (demo_network() != 0) return 1;
  return 0;
}
