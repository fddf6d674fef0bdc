/* A plain C program built against the installed libraries only: it opens a
 * keyed agent database, makes a database datastore on it, writes a value,
 * and reads it back once the database has been closed and opened again. */
#include <stdio.h>
#include <string.h>

#include <ko/ko_database.h>
#include <ko/ko_datastore.h>
#include <ko/ko_ds_database.h>
#include <ko/ko_variant.h>

static const char key[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

static int open_store(const char *path, ko_db_t **db, ko_ds_t **ds) {
  if (ko_db_open(path, KO_DB_MODE_READ_WRITE_CREATE, db) != KO_OK) return 1;
  if (ko_db_key(*db, key, sizeof key - 1) != KO_OK) return 1;
  return ko_ds_database_create(*db, "SETTINGS", ds) != KO_OK;
}

int main(int argc, char **argv) {
  ko_db_t *db = NULL;
  ko_ds_t *ds = NULL;
  ko_buffer_t *host = NULL;
  const char *text = NULL;
  size_t len = 0;
  int32_t port = 0;

  if (argc != 2) return 1;
  if (open_store(argv[1], &db, &ds) != 0) return 2;
  if (ko_ds_set_str(ds, "Agent\\Server", "Host", "mgmt.example.net", 100) != KO_OK) return 3;
  if (ko_ds_set_int(ds, "Agent\\Server", "Port", 8443) != KO_OK) return 4;
  ko_ds_database_release(ds);
  if (ko_db_close(db) != KO_OK) return 5;

  if (open_store(argv[1], &db, &ds) != 0) return 6;
  if (ko_ds_get_str(ds, "Agent\\Server", "Host", &host) != KO_OK) return 7;
  if (ko_buffer_get_string(host, &text, &len) != KO_OK || strcmp(text, "mgmt.example.net") != 0) {
    return 8;
  }
  ko_buffer_release(host);
  if (ko_ds_get_int32(ds, "Agent\\Server", "Port", &port) != KO_OK || port != 8443) return 9;
  ko_ds_database_release(ds);
  if (ko_db_close(db) != KO_OK) return 10;

  printf("installed ko_database: a database datastore keeps its values across opens\n");
  return 0;
}
