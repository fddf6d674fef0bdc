// The writers of the file datastores' reliability tests: each writes its
// file over and over until it is killed. Run inside a forked child on Linux
// and as the program datastore_file_writer on Windows.
#ifndef KO_TESTS_DATASTORE_FILE_WRITERS_H
#define KO_TESTS_DATASTORE_FILE_WRITERS_H

#include <string>

#include "ko/ko_ds_ini.h"
#include "ko/ko_ds_xml.h"

namespace dstest {

constexpr int kWriterKeys = 200;
constexpr int kWriterSections = 2000;

inline std::string numbered(const char *prefix, int n) {
  std::string text = prefix;  // appended: g++ 12 warns wrongly about operator+ here
  text += std::to_string(n);
  return text;
}

// The value of key `key` in round `round`: long, so a write takes a while.
inline std::string writer_value(int round, int key) {
  std::string text = "value-";
  text += std::to_string(round);
  text += '-';
  text += std::to_string(key);
  text += '-';
  text.append(900, 'v');
  return text;
}

// Sets the keys of "Conf\Values" in turn, each set saving the document.
inline void write_xml_forever(const char *file) {
  ko_ds_t *ds = nullptr;
  if (ko_ds_xml_open(file, &ds) != KO_OK) return;
  for (int i = 1;; ++i) {
    const std::string v = writer_value(i, i % kWriterKeys);
    ko_ds_set_str(ds, "Conf\\Values", numbered("k", i % kWriterKeys).c_str(), v.c_str(), v.size());
  }
}

// Opens the file, changes one section and writes it back, over and over.
inline void write_ini_forever(const char *file) {
  for (int i = 0;; ++i) {
    ko_ds_t *ds = nullptr;
    if (ko_ds_ini_open(file, 1, &ds) != KO_OK) return;
    ko_ds_set_int(ds, numbered("rule", i % kWriterSections).c_str(), "hits", i);
    ko_ds_database_release(ds);
  }
}

}  // namespace dstest

#endif  // KO_TESTS_DATASTORE_FILE_WRITERS_H
