// Helpers of the datastore tests: a scratch folder removed afterwards, file
// contents, owning handles and short readers of the values handed out.
#ifndef KO_TESTS_DATASTORE_DS_TEST_UTIL_H
#define KO_TESTS_DATASTORE_DS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ko/ko_datastore.h"
#include "ko_database.h"
#include "support/handle.h"
#include "support/platform_test_util.h"
#include "support/temp_dir.h"

namespace dstest {

// A fresh folder, removed with everything in it at the end. Names inside it
// are joined with the platform's separator (a backslash on Windows).
using TempDir = kotest::TempDir;

// The parts written one after another (a string built without operator+,
// which g++ 12 warns about wrongly).
template <class... Parts>
std::string cat(const Parts &...parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

inline bool exists(const std::string &path) {
  return std::filesystem::exists(path);
}

using kotest::read_file;

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

using variant_ptr = ko_test::Handle<ko_variant_t, ko_variant_release>;
using buffer_ptr = ko_test::Handle<ko_buffer_t, ko_buffer_release>;
using wbuffer_ptr = ko_test::Handle<ko_wbuffer_t, ko_wbuffer_release>;
using ds_ptr = ko_test::Handle<ko_ds_t, ko_ds_database_release>;
using iterator_ptr = ko_test::Handle<ko_ds_iterator_t, ko_ds_iterator_release>;
using db_ptr = ko_test::Handle<ko_db_t, ko_db_close>;

inline variant_ptr make_double(double d) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_variant_create_from_double(d, &v), KO_OK);
  return variant_ptr(v);
}

inline variant_ptr make_string(const std::string &s) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_variant_create_from_string(s.c_str(), s.size(), &v), KO_OK);
  return variant_ptr(v);
}

// A table {"name": "agent", "port": 8081} held by a variant.
inline variant_ptr make_table() {
  ko_table_t *t = nullptr;
  EXPECT_EQ(ko_table_create(&t), KO_OK);
  variant_ptr name = make_string("agent");
  ko_variant_t *port = nullptr;
  EXPECT_EQ(ko_variant_create_from_int32(8081, &port), KO_OK);
  EXPECT_EQ(ko_table_add_entry(t, "name", name.get()), KO_OK);
  EXPECT_EQ(ko_table_add_entry(t, "port", port), KO_OK);
  ko_variant_release(port);
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_variant_create_from_table(t, &v), KO_OK);
  ko_table_release(t);
  return variant_ptr(v);
}

inline bool equal(const ko_variant_t *a, const ko_variant_t *b) {
  ko_bool_t eq = 0;
  return ko_variant_is_equal(a, b, &eq) == KO_OK && eq;
}

// The bytes of a buffer.
inline std::string bytes_of(const ko_buffer_t *b) {
  const unsigned char *data = nullptr;
  size_t size = 0;
  EXPECT_EQ(ko_buffer_get_raw(b, &data, &size), KO_OK);
  return std::string(reinterpret_cast<const char *>(data), size);
}

// get_str as a std::string, or the code as text when it fails.
inline std::string get_str(ko_ds_t *ds, const char *path, const char *key) {
  ko_buffer_t *b = nullptr;
  int rc = ko_ds_get_str(ds, path, key, &b);
  if (rc != KO_OK) return cat("<", rc, ">");
  buffer_ptr owned(b);
  return bytes_of(b);
}

inline std::string get_blob(ko_ds_t *ds, const char *path, const char *key) {
  ko_buffer_t *b = nullptr;
  int rc = ko_ds_get_blob(ds, path, key, &b);
  if (rc != KO_OK) return cat("<", rc, ">");
  buffer_ptr owned(b);
  return bytes_of(b);
}

// Every name an iterator hands out, and the code that ended it.
inline std::vector<std::string> drain(ko_ds_iterator_t *it, int *end_code) {
  std::vector<std::string> names;
  while (true) {
    ko_buffer_t *b = nullptr;
    int rc = ko_ds_iterator_get_next(it, &b);
    if (rc != KO_OK) {
      *end_code = rc;
      return names;
    }
    names.push_back(bytes_of(b));
    ko_buffer_release(b);
  }
}

// Runs one SQL text with no values on a handle.
inline int exec_sql(ko_db_t *db, const std::string &sql) {
  ko_db_statement_t *st = nullptr;
  int rc = ko_db_statement_create(db, sql.c_str(), &st);
  if (rc != KO_OK) return rc;
  rc = ko_db_statement_execute(st);
  ko_db_statement_release(st);
  return rc;
}

// Every row of a query, its columns read as text and joined with '|'.
inline std::vector<std::string> rows(ko_db_t *db, const std::string &sql) {
  std::vector<std::string> out;
  ko_db_statement_t *st = nullptr;
  EXPECT_EQ(ko_db_statement_create(db, sql.c_str(), &st), KO_OK) << sql;
  if (!st) return out;
  ko_db_recordset_t *rs = nullptr;
  EXPECT_EQ(ko_db_statement_execute_query(st, &rs), KO_OK);
  ko_db_statement_release(st);
  while (rs && ko_db_recordset_next(rs) == KO_OK) {
    std::string row;
    for (int col = 1;; ++col) {
      const char *text = nullptr;
      if (ko_db_recordset_get_string(rs, col, &text) != KO_OK) break;
      if (col > 1) row += '|';
      row += text ? text : "NULL";
    }
    out.push_back(row);
  }
  if (rs) ko_db_recordset_release(rs);
  return out;
}

inline const char *kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace dstest

#endif  // KO_TESTS_DATASTORE_DS_TEST_UTIL_H
