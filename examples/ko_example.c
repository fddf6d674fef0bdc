/* What the runtime does so far, end to end, from a plain C program.
 *
 * Builds a settings table of variants, reads it back through width-tolerant
 * getters, and parses an ini text such as the bus's discovery file. */
#include <stdio.h>
#include <string.h>

#include <ko/ko_ini_parser.h>
#include <ko/ko_variant.h>

#define CHECK(call)                                                   \
  do {                                                                \
    int rc_ = (call);                                                 \
    if (rc_ != KO_OK) {                                               \
      fprintf(stderr, "%s:%d: %s answered %d\n", __FILE__, __LINE__, #call, rc_); \
      return 1;                                                       \
    }                                                                 \
  } while (0)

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
  ko_table_release(settings);
  return 0;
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

int main(void) {
  if (demo_variants() != 0) return 1;
  if (demo_ini() != 0) return 1;
  return 0;
}
