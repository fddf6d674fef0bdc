/* A plain C program built against the installed libraries. */
#include <stdio.h>

#include <ko/ko_variant.h>

int main(void) {
  unsigned int version = 0;
  ko_variant_t *v = NULL;
  int32_t got = 0;
  if (ko_variant_get_version(&version) != KO_OK || version != KO_VARIANT_VERSION) return 1;
  if (ko_variant_create_from_int32(-7, &v) != KO_OK) return 2;
  if (ko_variant_get_int32(v, &got) != KO_OK || got != -7) return 3;
  ko_variant_release(v);
  printf("ko_variant %08x\n", version);
  return 0;
}
