// One writer of the two-process database test: its own paths, one key each,
// into a shared file. Run inside a forked child on Linux and as its own
// program on Windows.
#ifndef KO_TESTS_DATASTORE_DB_WRITER_H
#define KO_TESTS_DATASTORE_DB_WRITER_H

#include <string>

#include "ko/ko_ds_database.h"
#include "ko_database.h"

namespace dstest {

// The path of writer w's i-th key.
inline std::string writer_path(int w, int i) {
  std::string path = "W";  // appended: g++ 12 warns wrongly about operator+ here
  path += std::to_string(w);
  path += "\\P";
  path += std::to_string(i);
  return path;
}

inline int writer_value(int w, int i) {
  return w * 1000 + i;
}

// 0 when every set landed; 4 when the file did not open, 5 when the
// datastore was not made, 1 when some set failed.
inline int write_paths(const char *file, int w, int paths) {
  ko_db_t *db = nullptr;
  ko_ds_t *ds = nullptr;
  if (ko_db_open(file, KO_DB_MODE_READ_WRITE, &db) != KO_OK) return 4;
  if (ko_ds_database_create(db, "AGENT", &ds) != KO_OK) {
    ko_db_close(db);
    return 5;
  }
  int failures = 0;
  for (int i = 0; i < paths; ++i) {
    if (ko_ds_set_int(ds, writer_path(w, i).c_str(), "K", writer_value(w, i)) != KO_OK) {
      ++failures;
    }
  }
  ko_ds_database_release(ds);
  ko_db_close(db);
  return failures == 0 ? 0 : 1;
}

}  // namespace dstest

#endif  // KO_TESTS_DATASTORE_DB_WRITER_H
