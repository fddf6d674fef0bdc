// Variants in statements and recordsets: how each variant type is stored and
// how a stored value becomes a variant of the type the reader wants.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include "utils/common/ko_vartype_traits.h"

#include "ko/ko_deserializer.h"
#include "ko/ko_serializer.h"
#include "ko_database_internal.h"

namespace {

using ko::db::engine_code;

// sqlite3_bind_blob binds NULL for a null pointer, even with length 0.
const char kEmpty[1] = {0};

// Packs a table or array into MessagePack through a temporary serializer and binds the bytes as a
// blob. A failed step skips those after it, but the serializer is still destroyed and the first
// error is returned.
int bind_serialized(sqlite3_stmt *stmt, int position, const ko_variant_t *variant) {
  ko_serializer_t *serializer = nullptr;
  int rc = ko_serializer_create(&serializer);
  if (rc != KO_OK) return rc;
  rc = ko_serializer_add_variant(serializer, variant);
  const char *data = nullptr;
  size_t size = 0;
  if (rc == KO_OK) rc = ko_serializer_get(serializer, &data, &size);
  if (rc == KO_OK) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. The copy is needed because the
    // serializer that supplied them is destroyed right afterwards, before the statement runs.
    rc = engine_code(
        sqlite3_bind_blob64(stmt, position, data ? data : kEmpty, size, SQLITE_TRANSIENT));
  }
  ko_serializer_destroy(serializer);
  return rc;
}

// The variant's own type picks the storage class, and that class later decides which branch of
// read_variant handles the value. The caller must have reset the statement first.
int bind_variant(sqlite3_stmt *stmt, int position, const ko_variant_t *variant) {
  ko_vartype_t type = KO_VARTYPE_NULL;
  int rc = ko_variant_get_type(variant, &type);
  if (rc != KO_OK) return rc;
  switch (type) {
    case KO_VARTYPE_NULL:
      return engine_code(sqlite3_bind_null(stmt, position));
    case KO_VARTYPE_BOOL: {
      ko_bool_t value = 0;
      rc = ko_variant_get_bool(variant, &value);
      return rc != KO_OK ? rc : engine_code(sqlite3_bind_int(stmt, position, value ? 1 : 0));
    }
    case KO_VARTYPE_DOUBLE:
    case KO_VARTYPE_FLOAT: {
      double value = 0;
      rc = ko_variant_get_double(variant, &value);
      return rc != KO_OK ? rc : engine_code(sqlite3_bind_double(stmt, position, value));
    }
    case KO_VARTYPE_STRING:
    case KO_VARTYPE_RAW: {
      const unsigned char *data = nullptr;
      size_t size = 0;
      rc = ko_variant_get_raw(variant, &data, &size);
      if (rc != KO_OK) return rc;
      // Keeps an empty text or blob distinct from NULL: with a null pointer SQLite would store
      // NULL, while kEmpty with size 0 stores a value of length zero.
      const void *bytes = data ? static_cast<const void *>(data) : kEmpty;
      if (type == KO_VARTYPE_STRING) {
        return engine_code(sqlite3_bind_text64(stmt, position, static_cast<const char *>(bytes),
                                               size, SQLITE_TRANSIENT, SQLITE_UTF8));
      }
      return engine_code(sqlite3_bind_blob64(stmt, position, bytes, size, SQLITE_TRANSIENT));
    }
    case KO_VARTYPE_TABLE:
    case KO_VARTYPE_ARRAY:
      return bind_serialized(stmt, position, variant);
    default: {
      // Every integer type: values up to 2^63-1 are read as int64; larger
      // uint64 values keep their 64 bits and read back as uint64.
      int64_t value = 0;
      // The signed getter is tried first and its failure leads to the unsigned one. For example,
      // 18446744073709551615 does not fit int64, is fetched as uint64 and is stored as -1;
      // integer_variant reverses this.
      if (ko_variant_get_int64(variant, &value) != KO_OK) {
        uint64_t unsigned_value = 0;
        rc = ko_variant_get_uint64(variant, &unsigned_value);
        if (rc != KO_OK) return rc;
        value = static_cast<int64_t>(unsigned_value);
      }
      return engine_code(sqlite3_bind_int64(stmt, position, value));
    }
  }
}

// Shared by stored integers and by texts that parse_integer accepts. Narrower integer types also
// get an int64 variant, so no range check takes place here.
int integer_variant(int64_t value, ko_vartype_t wanted, ko_variant_t **out) {
  if (wanted == KO_VARTYPE_BOOL) return ko_variant_create_from_bool(value != 0, out);
  if (wanted == KO_VARTYPE_DOUBLE || wanted == KO_VARTYPE_FLOAT) {
    return ko_variant_create_from_double(static_cast<double>(value), out);
  }
  // A stored negative number asked for as uint64 is a uint64 above 2^63
  // that was kept in its 64 bits.
  if (wanted == KO_VARTYPE_UINT64 && value < 0) {
    // The cast restores the bits kept by bind_variant: -1 becomes 18446744073709551615. It applies
    // just when uint64 is wanted; other integer types see the negative number.
    return ko_variant_create_from_uint64(static_cast<uint64_t>(value), out);
  }
  return ko_variant_create_from_int64(value, out);
}

// The whole text as a decimal integer (uint64 range too).
bool parse_integer(const char *text, ko_vartype_t wanted, ko_variant_t **out, int *rc) {
  // Without this test an empty text would pass as 0, because strtoll consumes nothing and leaves
  // end on the terminator with errno still 0.
  if (!*text) return false;
  char *end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  // Both conditions matter: "12abc" stops at the "a", and a number outside int64 sets errno to
  // ERANGE although all its digits were consumed.
  if (*end == '\0' && errno == 0) {
    *rc = integer_variant(value, wanted, out);
    return true;
  }
  // strtoull accepts a minus sign and wraps the result, so "-9223372036854775809" would come out
  // as 9223372036854775807. Refusing it here leaves the value as text.
  if (text[0] == '-') return false;
  errno = 0;
  // Second attempt for the upper half of uint64: "9223372036854775808" overflows strtoll but fits
  // here.
  unsigned long long unsigned_value = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *rc = ko_variant_create_from_uint64(unsigned_value, out);
  return true;
}

// Accepts the text only if strtod consumes it to the end: "1.5" gives 1.5, while "1.5x" returns
// false and the caller falls back to a text variant.
bool parse_real(const char *text, ko_variant_t **out, int *rc) {
  if (!*text) return false;
  char *end = nullptr;
  double value = std::strtod(text, &end);
  if (*end != '\0') return false;
  *rc = ko_variant_create_from_double(value, out);
  return true;
}

// Reads one value from the bytes. The legacy form takes precedence over the expander, and the
// reader is destroyed even when the put fails.
int decode(const void *data, size_t size, ko_variant_t **out, bool legacy,
           ko_db_expand_cb expander) {
  ko_deserializer_t *reader = nullptr;
  int rc = ko_deserializer_create(&reader);
  if (rc != KO_OK) return rc;
  rc = ko_deserializer_put(reader, data, size);
  if (rc == KO_OK) {
    if (legacy) {
      rc = ko_deserializer_get_next_legacy(reader, out);
    } else if (expander) {
      rc = ko_deserializer_get_next_macro_expanded(reader, out, expander);
    } else {
      rc = ko_deserializer_get_next(reader, out);
    }
  }
  ko_deserializer_destroy(reader);
  return rc;
}

int text_variant(const char *text, size_t size, ko_db_expand_cb expander, ko_variant_t **out) {
  char *expanded = nullptr;
  // The callback takes its length as unsigned int, so a longer text skips expansion instead of
  // being passed with a truncated length. A non-zero answer without a text also falls through to
  // the original.
  if (expander && size <= UINT32_MAX &&
      expander(text, static_cast<unsigned int>(size), &expanded) && expanded) {
    int rc = ko_variant_create_from_string(expanded, std::strlen(expanded), out);
    std::free(expanded);
    return rc;
  }
  return ko_variant_create_from_string(text, size, out);
}

// Branches on the stored class first and treats wanted as a preference: a value that cannot be
// read as wanted comes back in its natural type, not as an error. Callers must have passed
// check_column, since nothing here verifies the row or column.
int read_variant(ko_db_recordset_t *rs, int column, ko_vartype_t wanted, ko_variant_t **out,
                 ko_db_expand_cb expander) {
  sqlite3_stmt *stmt = rs->statement->stmt;
  // SQLite counts result columns from 0, the library from 1.
  const int col = column - 1;
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL:
      return ko_variant_create(out);
    case SQLITE_INTEGER: {
      int64_t value = sqlite3_column_int64(stmt, col);
      if (wanted == KO_VARTYPE_STRING || wanted == KO_VARTYPE_RAW) {
        std::string text = std::to_string(value);
        return ko_variant_create_from_string(text.c_str(), text.size(), out);
      }
      return integer_variant(value, wanted, out);
    }
    case SQLITE_FLOAT: {
      double value = sqlite3_column_double(stmt, col);
      // Only whole numbers become integers: 3.0 gives 3, while 3.5 stays a double. The bound of
      // 2^63 keeps the cast defined and also excludes infinities; NaN fails the equality test.
      if (ko::vartype_is_integer(wanted) && std::trunc(value) == value &&
          std::fabs(value) < 0x1p63) {
        return ko_variant_create_from_int64(static_cast<int64_t>(value), out);
      }
      if (wanted == KO_VARTYPE_STRING || wanted == KO_VARTYPE_RAW) {
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, col));
        // The column is known not to be NULL, so a null text means that SQLite could not allocate
        // the conversion.
        if (!text) return KO_ERROR_NO_MEMORY;
        return ko_variant_create_from_string(text, std::strlen(text), out);
      }
      return ko_variant_create_from_double(value, out);
    }
    case SQLITE_TEXT: {
      const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, col));
      if (!text) return KO_ERROR_NO_MEMORY;
      // Asked for after sqlite3_column_text, so that the count belongs to the UTF-8 form just
      // returned.
      size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
      int rc = KO_OK;
      // Values written as plain text by other components still read as the
      // number they spell when a number is asked for.
      if ((ko::vartype_is_integer(wanted) || wanted == KO_VARTYPE_BOOL) &&
          parse_integer(text, wanted, out, &rc)) {
        // A true result from parse_integer means the text was a number; creating the variant may
        // still have failed, and rc carries that.
        return rc;
      }
      if ((wanted == KO_VARTYPE_DOUBLE || wanted == KO_VARTYPE_FLOAT) &&
          parse_real(text, out, &rc)) {
        return rc;
      }
      if (wanted == KO_VARTYPE_RAW) return ko_variant_create_from_raw(text, size, out);
      // Also reached when a number was wanted but the text is not one: "12abc" asked for as an
      // integer returns as a string variant.
      return text_variant(text, size, expander, out);
    }
    default: {  // SQLITE_BLOB
      const void *data = sqlite3_column_blob(stmt, col);
      size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
      // SQLite returns a null pointer for a blob of length zero.
      if (!data) data = kEmpty;
      if (wanted == KO_VARTYPE_TABLE || wanted == KO_VARTYPE_ARRAY) {
        // The expander goes along to the deserializer here, since the texts sit inside the packed
        // value. The other blob branches do not use it.
        return decode(data, size, out, false, expander);
      }
      if (wanted == KO_VARTYPE_STRING) {
        return ko_variant_create_from_string(static_cast<const char *>(data), size, out);
      }
      return ko_variant_create_from_raw(data, size, out);
    }
  }
}

// Common checks of the column getters: a current row and a valid column.
int check_column(ko_db_recordset_t *rs, int column) {
  if (column < 1) return KO_ERROR_BAD_ARGUMENT;
  // Every bind raises the statement's run, so a recordset made in run 3 is refused once the
  // statement is at run 4. This comes before the column count, so a stale recordset reports its
  // state even for a column that is too high.
  if (rs->run != rs->statement->run || !rs->row) return KO_ERROR_CONDITION_FAILED;
  if (column > sqlite3_column_count(rs->statement->stmt)) return KO_ERROR_BAD_ARGUMENT;
  return KO_OK;
}

}  // namespace

extern "C" {

int ko_db_statement_set_variant(ko_db_statement_t *statement, int position,
                                const ko_variant_t *variant) {
  if (!statement || position < 1 || !variant) return KO_ERROR_BAD_ARGUMENT;
  sqlite3_stmt *stmt = statement->statement->stmt;
  // SQLite refuses to bind to a statement that has been stepped and not reset. A reset keeps the
  // values already bound at other positions.
  sqlite3_reset(stmt);
  // Raised before the bind is attempted, so earlier recordsets end even if binding fails: the
  // reset has already taken their row.
  ++statement->statement->run;
  try {
    return bind_variant(stmt, position, variant);
  } catch (const std::bad_alloc &) {
    // Exceptions must not cross the C interface, so a failed allocation becomes a result code.
    return KO_ERROR_NO_MEMORY;
  }
}

// SQLite does the conversion without a range check: a stored 4294967297 reads as 1, its low 32
// bits.
int ko_db_recordset_get_int(ko_db_recordset_t *recordset, int column, int32_t *value) {
  if (!recordset || !value) return KO_ERROR_BAD_ARGUMENT;
  int rc = check_column(recordset, column);
  if (rc != KO_OK) return rc;
  *value = sqlite3_column_int(recordset->statement->stmt, column - 1);
  return KO_OK;
}

int ko_db_recordset_get_string(ko_db_recordset_t *recordset, int column, const char **text) {
  if (!recordset || !text) return KO_ERROR_BAD_ARGUMENT;
  int rc = check_column(recordset, column);
  if (rc != KO_OK) return rc;
  sqlite3_stmt *stmt = recordset->statement->stmt;
  // The type is read before sqlite3_column_text, which may convert the value and leave its type
  // undefined. It tells a stored NULL, a valid result, from a null pointer caused by lack of
  // memory.
  bool null = sqlite3_column_type(stmt, column - 1) == SQLITE_NULL;
  const unsigned char *value = sqlite3_column_text(stmt, column - 1);
  if (!value && !null) return KO_ERROR_NO_MEMORY;
  *text = reinterpret_cast<const char *>(value);
  return KO_OK;
}

int ko_db_recordset_get_variant(ko_db_recordset_t *recordset, int column, ko_vartype_t wanted,
                                ko_variant_t **variant) {
  return ko_db_recordset_get_variant_macro_expanded(recordset, column, wanted, variant, nullptr);
}

int ko_db_recordset_get_variant_macro_expanded(ko_db_recordset_t *recordset, int column,
                                               ko_vartype_t wanted, ko_variant_t **variant,
                                               ko_db_expand_cb expander) {
  if (!recordset || !variant) return KO_ERROR_BAD_ARGUMENT;
  *variant = nullptr;
  int rc = check_column(recordset, column);
  if (rc != KO_OK) return rc;
  try {
    return read_variant(recordset, column, wanted, variant, expander);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// The type of the result follows the stored bytes, not wanted. The output is cleared before the
// column check, so a refused call leaves a null variant pointer.
int ko_db_recordset_get_variant_legacy(ko_db_recordset_t *recordset, int column,
                                       ko_vartype_t wanted, ko_variant_t **variant) {
  if (!recordset || !variant) return KO_ERROR_BAD_ARGUMENT;
  *variant = nullptr;
  int rc = check_column(recordset, column);
  if (rc != KO_OK) return rc;
  sqlite3_stmt *stmt = recordset->statement->stmt;
  // NULL is answered before decoding, as it holds no bytes for the deserializer to read.
  if (sqlite3_column_type(stmt, column - 1) == SQLITE_NULL) return ko_variant_create(variant);
  const void *data = sqlite3_column_blob(stmt, column - 1);
  size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, column - 1));
  return decode(data ? data : kEmpty, size, variant, true, nullptr);
}

}  // extern "C"
