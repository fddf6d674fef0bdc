// Wide-character key forms of the table functions. Keys are converted to UTF-8
// on the way in and back to wide text for wide visitors. A key that is not
// Unicode text is refused, never shortened: two distinct wide keys can never
// land on the same entry.
#include "ko/ko_text_conversion.h"
#include "utils/variant/ko_variant_internal.h"

namespace {

using ko::variant_detail::temp_buffer_guard;

// The UTF-8 form of a wide key in `utf8`; false when it cannot be converted.
bool utf8_key(const wchar_t *key, temp_buffer_guard &utf8, const char **out) {
  if (ko_convert_wide_char_to_utf8(key, utf8.get()) != KO_OK) return false;
  *out = static_cast<const char *>(utf8.data());
  return true;
}

}  // namespace

extern "C" {

KO_API int ko_table_add_wentry(ko_table_t *table, const wchar_t *key, ko_variant_t *variant) {
  if (table == nullptr || key == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  temp_buffer_guard utf8;
  const char *text = nullptr;
  if (!utf8_key(key, utf8, &text)) return KO_ERROR_CONVERSION_FAILED;
  return ko_table_add_entry(table, text, variant);
}

KO_API int ko_table_get_wvalue(const ko_table_t *table, const wchar_t *key, ko_variant_t **value) {
  if (table == nullptr || key == nullptr || value == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *value = nullptr;
  temp_buffer_guard utf8;
  const char *text = nullptr;
  if (!utf8_key(key, utf8, &text)) return KO_ERROR_NOT_FOUND;
  return ko_table_get_value(table, text, value);
}

KO_API int ko_table_remove_wentry(ko_table_t *table, const wchar_t *key) {
  if (table == nullptr || key == nullptr) return KO_ERROR_BAD_ARGUMENT;
  temp_buffer_guard utf8;
  const char *text = nullptr;
  if (!utf8_key(key, utf8, &text)) return KO_ERROR_NOT_FOUND;
  return ko_table_remove_entry(table, text);
}

KO_API int ko_table_wforeach(ko_table_t *table, ko_table_wforeach_cb visitor, void *cb_data) {
  if (table == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (visitor == nullptr) return KO_ERROR_CONDITION_FAILED;
  // One buffer for the whole walk: it only grows, so short keys after a long
  // one need no new block.
  temp_buffer_guard wide;
  int result = KO_OK;
  for (ko::variant_detail::table_store::cursor at(table->entries); !at.done(); at.next()) {
    // An entry whose key is not valid UTF-8 (or finds no storage) is skipped;
    // the walk's answer tells only whether the last entry reached was one.
    if (ko_convert_utf8_to_wide_char(at.key().c_str(), wide.get()) != KO_OK) {
      result = KO_ERROR_CONVERSION_FAILED;
      continue;
    }
    result = KO_OK;
    ko_bool_t stop = 0;
    visitor(static_cast<const wchar_t *>(wide.data()), at.value(), cb_data, &stop);
    if (stop == 1) break;
  }
  return result;
}

}  // extern "C"
