/* A plain C program built against the installed libraries: one call into
 * each deliverable proves its headers, its exported names and its link. */
#include <stdio.h>

#include <ciphermod/ciphermod.h>
#include <ko/ko_console_logger.h>
#include <ko/ko_crypto.h>
#include <ko/ko_datastore.h>
#include <ko/ko_event_loop.h>
#include <ko/ko_logger.h>
#include <ko/ko_serializer.h>
#include <ko/ko_temp_buffer.h>
#include <ko/ko_variant.h>

int main(void) {
  unsigned int version = 0;
  ko_variant_t *v = NULL;
  ko_serializer_t *writer = NULL;
  ko_logger_t *logger = NULL;
  ko_event_loop_t *loop = NULL;
  ko_ds_mapper_t *mapper = NULL;
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  cr_resource_list_t *settings = NULL;
  unsigned char digest[2];
  int32_t got = 0;
  size_t len = 0;

  if (ko_variant_get_version(&version) != KO_OK || version != KO_VARIANT_VERSION) return 1;
  if (ko_variant_create_from_int32(-7, &v) != KO_OK) return 2;
  if (ko_variant_get_int32(v, &got) != KO_OK || got != -7) return 3;

  if (ko_serializer_create(&writer) != KO_OK) return 4;
  if (ko_serializer_add_variant(writer, v) != KO_OK) return 5;
  if (ko_serializer_length(writer, &len) != KO_OK || len != 1) return 6; /* negative fixint */
  ko_serializer_destroy(writer);
  ko_variant_release(v);

  if (ko_console_logger_create(&logger) != KO_OK) return 7;
  ko_logger_dec_ref(logger);

  /* libko_msgbus: the event loop, and the utilities it exports. */
  if (ko_event_loop_create(&loop) != KO_OK) return 8;
  ko_event_loop_release(loop);
  ko_temp_buffer_reserve(&buf, 1000);
  if (ko_temp_buffer_capacity(&buf) != 1000) return 9;
  ko_temp_buffer_uninit(&buf);

  if (ko_ds_mapper_create(&mapper) != KO_OK) return 10;
  ko_ds_mapper_release(mapper);

  settings = cr_get_default_resource_list();
  if (settings == NULL) return 11;
  cr_free_resource_list(settings);

  if (ko_crypto_hex_decode("a0Ff", 4, digest, sizeof digest) != KO_OK || digest[0] != 0xa0 ||
      digest[1] != 0xff)
    return 12;

  printf("installed libraries: ko_variant %08x, ko_serialization, ko_logger, ko_msgbus, "
         "ko_datastore, ciphermod, ko_crypto\n", version);
  return 0;
}
