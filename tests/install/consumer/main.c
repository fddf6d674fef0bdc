/* A plain C program built against the installed libraries: one call into
 * each deliverable proves its headers, its exported names and its link. */
#include <stdio.h>
#include <string.h>

#include <ciphermod/ciphermod.h>
#include <ko/ko_configurator.h>
#include <ko/ko_console_logger.h>
#include <ko/ko_crypto.h>
#include <ko/ko_datastore.h>
#include <ko/ko_event_loop.h>
#include <ko/ko_logger.h>
#include <ko/ko_net_interface.h>
#include <ko/ko_network.h>
#include <ko/ko_proxy.h>
#include <ko/ko_proxy_db.h>
#include <ko/ko_serializer.h>
#include <ko/ko_stream.h>
#include <ko/ko_temp_buffer.h>
#include <ko/ko_variant.h>

/* Runs a straight line of small checks, library by library, and turns the first one that fails
   into the process's exit status, so each failing check has its own number and 0 means that all of
   them passed. The numbers identify checks and do not follow the order of running: 20 to 27 come
   before 12, and 11 comes near the end. Objects are released along the passing path only; an early
   return leaves them to process exit. */
int main(void) {
  unsigned int version = 0;
  ko_variant_t *v = NULL;
  ko_serializer_t *writer = NULL;
  ko_logger_t *logger = NULL;
  ko_event_loop_t *loop = NULL;
  ko_ds_mapper_t *mapper = NULL;
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  cr_resource_list_t *settings = NULL;
  ko_proxy_t *proxy = NULL;
  ko_proxy_config_t *proxy_config = NULL;
  const char *address = NULL;
  unsigned char digest[2];
  int32_t got = 0;
  size_t len = 0;
  char expanded[KO_NET_ADDRESS_TEXT_SIZE];

  /* Compares the version the linked library reports with the one in the installed header, so a
     header and library that do not match fail here. */
  if (ko_variant_get_version(&version) != KO_OK || version != KO_VARIANT_VERSION) return 1;
  if (ko_variant_create_from_int32(-7, &v) != KO_OK) return 2;
  if (ko_variant_get_int32(v, &got) != KO_OK || got != -7) return 3;

  if (ko_serializer_create(&writer) != KO_OK) return 4;
  if (ko_serializer_add_variant(writer, v) != KO_OK) return 5;
  /* MessagePack stores -32 to -1 in a single byte, so -7 becomes 0xf9 and the length must be
     exactly 1. */
  if (ko_serializer_length(writer, &len) != KO_OK || len != 1) return 6; /* negative fixint */
  ko_serializer_destroy(writer);
  ko_variant_release(v);

  if (ko_console_logger_create(&logger) != KO_OK) return 7;
  ko_logger_dec_ref(logger);

  /* libko_msgbus: the event loop, and the utilities it exports. */
  if (ko_event_loop_create(&loop) != KO_OK) return 8;
  ko_event_loop_release(loop);
  ko_temp_buffer_reserve(&buf, 1000);
  /* The capacity must be exactly what was reserved; a buffer that rounded 1000 up to 1024 would
     fail. */
  if (ko_temp_buffer_capacity(&buf) != 1000) return 9;
  ko_temp_buffer_uninit(&buf);

  if (ko_ds_mapper_create(&mapper) != KO_OK) return 10;
  ko_ds_mapper_release(mapper);

  /* libko_network on an event loop, with a body stream of libko_utils. */
  {
    ko_net_client_service_t *service = NULL;
    ko_url_request_t *request = NULL;
    ko_stream_t *body = NULL;
    if (ko_event_loop_create(&loop) != KO_OK) return 20;
    if (ko_net_client_service_create(loop, &service) != KO_OK) return 21;
    if (ko_net_client_service_start(service) != KO_OK) return 22;
    if (ko_url_request_create(service, "http://127.0.0.1/x", &request) != KO_OK) return 23;
    if (ko_url_request_release(request) != KO_OK) return 24;
    if (ko_net_client_service_stop(service) != KO_OK) return 25;
    if (ko_net_client_service_release(service) != KO_OK) return 26;
    /* The loop runs on this thread only now, after the service was stopped and released, so the
       program goes on only if the run returns by itself. */
    ko_event_loop_run(loop);
    ko_event_loop_release(loop);
    if (ko_memory_stream_create("abc", 3, &body) != KO_OK) return 27;
    ko_stream_release(body);
  }

  /* The text is compared only after a successful call, since the buffer starts uninitialized. The
     "::" stands for six zero groups, each written as one 0. */
  if (expand_ipv6_address(expanded, "fe80::1") != KO_OK ||
      strcmp(expanded, "fe80:0:0:0:0:0:0:1") != 0) {
    return 12;
  }
  /* ko_proxy: records, and the default policy of the tables. */
  if (ko_proxy_create(&proxy) != KO_OK) return 13;
  if (ko_proxy_set_address(proxy, "fe80::1") != KO_OK) return 14;
  /* An IPv6 address comes back in brackets. The text is read before the proxy is released. */
  if (ko_proxy_get_address(proxy, &address) != KO_OK || address[0] != '[') return 15;
  ko_proxy_release(proxy);
  if (ko_proxy_db_get_default_proxy_config(&proxy_config) != KO_OK) return 16;
  ko_proxy_config_release(proxy_config);

  /* ko_configurator: the agent's version and a refused record. */
  if (ko_configurator_agent_version() == NULL) return 30;
  /* Here the error is the passing result. */
  if (ko_configurator_create(NULL, NULL) != KO_ERROR_BAD_ARGUMENT) return 31;

  settings = cr_get_default_resource_list();
  if (settings == NULL) return 11;
  cr_free_resource_list(settings);

  /* Four hex digits of mixed case fill the two-byte buffer exactly: a0 and Ff give 0xa0 and 0xff. */
  if (ko_crypto_hex_decode("a0Ff", 4, digest, sizeof digest) != KO_OK || digest[0] != 0xa0 ||
      digest[1] != 0xff)
    return 17;

  printf(
      "installed libraries: ko_variant %08x, ko_serialization, ko_logger, ko_msgbus, "
      "ko_datastore, ko_proxy, ko_configurator, ko_network, ko_utils, ciphermod, ko_crypto\n",
      version);
  return 0;
}
