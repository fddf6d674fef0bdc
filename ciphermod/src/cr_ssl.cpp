// The TLS entry points of the interface. TLS is not offered by the
// boundary: every entry refuses at once and leaves its arguments alone.
#include "cr_req.h"

uint32_t cr_SSL_new(cr_lib_t *, cr_ssl_t **) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_free(cr_ssl_t *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_set_option(cr_ssl_t *, int, ...) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_check_connection(cr_ssl_t *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_read(cr_ssl_t *, unsigned char *, uint32_t, uint32_t *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_write(cr_ssl_t *, const unsigned char *, uint32_t, uint32_t *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_get_error(cr_ssl_t *, int, int *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_connect(cr_ssl_t *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_shutdown(cr_ssl_t *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_get_shutdown_status(cr_ssl_t *, int *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_data_pending(cr_ssl_t *, uint32_t *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_do_handshake(cr_ssl_t *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_is_init_finished(cr_ssl_t *, int *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_bio_read(cr_ssl_t *, unsigned char *, uint32_t, uint32_t *) {
  return CR_NOT_ALLOWED;
}
uint32_t cr_SSL_bio_write(cr_ssl_t *, const unsigned char *, uint32_t, uint32_t *) {
  return CR_NOT_ALLOWED;
}
