// Ini tables: sections of entries in creation order, read with the runtime's
// ini parser and written back whole, with values that are not plain text
// quoted so that they read back byte for byte.
#include "ko_utils_ini.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "ko/ko_ini_parser.h"
#include "ko/ko_result.h"
#include "ko_utils_file.h"
#include "ko_utils_replace.h"
#include "utils/common/ko_alloc.h"
#include "utils/common/ko_utf8_codec.h"

namespace {

// Sections and entries live in lists, which keep creation order and never
// move an element, with an ordered index over the names held by the
// elements themselves: finding, adding and removing one costs a logarithm of
// the count, so reading a file is n log n however many sections or keys it
// has. An ordered index also keeps that bound for names chosen to collide.
template <class T>
using NameIndex = std::map<std::string_view, typename std::list<T>::iterator, std::less<>>;

struct IniEntry {
  std::string key;
  std::string value;
};

struct IniSection {
  std::string name;
  std::list<IniEntry> entries;
  NameIndex<IniEntry> index;
};

}  // namespace

struct ko_ini_table_s {
  std::list<IniSection> sections;
  NameIndex<IniSection> index;
  std::string path;  // where the table was read from
};

namespace {

bool is_blank(unsigned char c) {
  return std::isspace(c) != 0;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != s.npos;
}

bool valid_section_name(std::string_view name) {
  return name.find(']') == name.npos && !has_line_break(name);
}

bool valid_key(std::string_view key) {
  if (key.find('=') != key.npos || has_line_break(key)) return false;
  if (key.empty()) return true;
  const auto first = static_cast<unsigned char>(key.front());
  const auto last = static_cast<unsigned char>(key.back());
  return !is_blank(first) && first != '#' && first != '[' && !is_blank(last);
}

bool printable(unsigned char c) {
  return c >= 0x20 && c < 0x7f;
}

bool looks_quoted(std::string_view v) {
  return v.size() >= 2 && v.front() == '"' && v.back() == '"';
}

// True when the value can stand in the file as it is and reads back the same.
bool plain(std::string_view v) {
  if (v.empty()) return true;
  if (is_blank(static_cast<unsigned char>(v.front())) ||
      is_blank(static_cast<unsigned char>(v.back())) || looks_quoted(v)) {
    return false;
  }
  const auto *p = reinterpret_cast<const unsigned char *>(v.data());
  const auto *end = p + v.size();
  while (p < end) {
    if (*p < 0x80) {
      if (!printable(*p)) return false;
      ++p;
      continue;
    }
    char32_t cp;
    std::size_t n = ko::utf8::decode(p, static_cast<std::size_t>(end - p), &cp);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void append_quoted(std::string &out, std::string_view v) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '"';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value a file text stands for: the quoted form undone, anything else
// as it is.
std::string unquote(std::string_view text) {
  if (!looks_quoted(text)) return std::string(text);
  std::string_view inner = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '"') return std::string(text);
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= inner.size()) return std::string(text);
    char next = inner[++i];
    if (next == '\\' || next == '"') {
      out += next;
    } else if (next == 'x' && i + 2 < inner.size() && hex_digit(inner[i + 1]) >= 0 &&
               hex_digit(inner[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(inner[i + 1]) * 16 + hex_digit(inner[i + 2]));
      i += 2;
    } else {
      return std::string(text);
    }
  }
  return out;
}

IniSection *find_section(ko_ini_table_t *table, std::string_view name) {
  auto it = table->index.find(name);
  return it == table->index.end() ? nullptr : &*it->second;
}

IniEntry *find_entry(IniSection *section, std::string_view key) {
  if (!section) return nullptr;
  auto it = section->index.find(key);
  return it == section->index.end() ? nullptr : &*it->second;
}

IniEntry *find_entry(ko_ini_table_t *table, const char *section, const char *key) {
  if (!table || !section || !key) return nullptr;
  return find_entry(find_section(table, section), key);
}

// Appends an element named by its own `name_of` member and indexes it; on
// failure nothing stays behind.
template <class T, class Name>
T &append(std::list<T> &list, NameIndex<T> &index, T &&element, Name name_of) {
  list.push_back(std::move(element));
  auto last = std::prev(list.end());
  try {
    index.emplace(std::string_view((*last).*name_of), last);
  } catch (...) {
    list.pop_back();
    throw;
  }
  return *last;
}

IniSection &section_for(ko_ini_table_t *table, std::string_view name) {
  if (IniSection *s = find_section(table, name)) return *s;
  return append(table->sections, table->index, IniSection{std::string(name), {}, {}},
                &IniSection::name);
}

void set_entry(IniSection &section, std::string_view key, std::string value) {
  if (IniEntry *e = find_entry(&section, key)) {
    e->value = std::move(value);
  } else {
    append(section.entries, section.index, IniEntry{std::string(key), std::move(value)},
           &IniEntry::key);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// True when the parser reads every line of the text into sections and
// entries. The parser stops quietly at a section header without ']' and
// skips text before the first section or a last line without '='; a table
// read from such a text would lose that content when written back, so the
// text is refused instead. Comments and blank lines are the only lines that
// carry nothing.
bool readable_whole(std::string_view text) {
  bool in_section = false;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = trim(text.substr(0, newline));
    text = newline == text.npos ? std::string_view() : text.substr(newline + 1);
    while (!line.empty()) {
      if (line.front() == '#') break;
      if (line.front() == '[') {
        std::size_t close = line.find(']');
        if (close == line.npos) return false;
        in_section = true;
        // The rest of a header line is read like a line of its own.
        line = trim(line.substr(close + 1));
        continue;
      }
      if (!in_section || line.find('=') == line.npos) return false;
      break;
    }
  }
  return true;
}

int on_entry(const char *section, const char *key, const char *value, void *user) {
  auto *table = static_cast<ko_ini_table_t *>(user);
  set_entry(section_for(table, section), key, unquote(value));
  return 0;
}

std::string render(const ko_ini_table_t &table) {
  std::string out;
  for (const IniSection &section : table.sections) {
    if (!out.empty()) out += '\n';
    out += '[';
    out += section.name;
    out += "]\n";
    for (const IniEntry &entry : section.entries) {
      out += entry.key;
      out += '=';
      if (plain(entry.value)) {
        out += entry.value;
      } else {
        append_quoted(out, entry.value);
      }
      out += '\n';
    }
  }
  return out;
}

bool read_file(const char *path, std::string &text) {
  FILE *f = ko_fopen(path, "rbN");
  if (!f) return false;
  char chunk[8192];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// Reads the text into the table: all of it, or nothing when some of it
// cannot be read.
int read_text(ko_ini_table_t *table, std::string_view text) {
  if (text.empty()) return KO_OK;
  if (!readable_whole(text)) return KO_ERROR_INTERNAL;
  ko_ini_table_t scratch;
  // The parser writes into its text and needs it zero-terminated.
  std::string copy(text);
  int rc = ko_ini_parser_start(copy.data(), copy.size() + 1, on_entry, &scratch);
  if (rc != KO_OK) return rc;
  if (table->sections.empty()) {
    table->sections = std::move(scratch.sections);
    table->index = std::move(scratch.index);
    return KO_OK;
  }
  for (IniSection &section : scratch.sections) {
    IniSection &into = section_for(table, section.name);
    for (IniEntry &entry : section.entries) set_entry(into, entry.key, std::move(entry.value));
  }
  return KO_OK;
}

}  // namespace

extern "C" {

ko_ini_table_t *create_table(void) {
  return new (std::nothrow) ko_ini_table_t;
}

int ini_release_table(ko_ini_table_t *table) {
  if (!table) return KO_ERROR_BAD_ARGUMENT;
  delete table;
  return KO_OK;
}

int ini_read_table_from_buffer(ko_ini_table_t *table, const char *text, size_t len) {
  if (!table || (!text && len)) return KO_ERROR_BAD_ARGUMENT;
  try {
    return read_text(table, std::string_view(text ? text : "", text ? strnlen(text, len) : 0));
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

int ini_read_table_from_file(ko_ini_table_t *table, const char *path) {
  if (!table || !path) return KO_ERROR_BAD_ARGUMENT;
  try {
    table->path = path;
    ko_stat_t st;
    int rc = ko_fstat(path, &st);
    if (rc != KO_OK) return rc;
    std::string text;
    if (!read_file(path, text)) return KO_ERROR_PLATFORM_CALL_FAILED;
    // The parser would end the text at a zero byte and drop what follows.
    if (text.find('\0') != text.npos) return KO_ERROR_INTERNAL;
    return read_text(table, text);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

int ini_write_table_to_buffer(ko_ini_table_t *table, char **text, size_t *len) {
  if (!table || !text || !len) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::string out = render(*table);
    char *block = static_cast<char *>(ko::mem_malloc(out.size() + 1));
    if (!block) return KO_ERROR_NO_MEMORY;
    std::memcpy(block, out.c_str(), out.size() + 1);
    *text = block;
    *len = out.size();
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

int ini_write_table_to_file(ko_ini_table_t *table, const char *path) {
  if (!table) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::string target = path ? std::string(path) : table->path;
    if (target.empty()) return KO_ERROR_BAD_ARGUMENT;
    std::string out = render(*table);
    // Replaced whole: a writer killed half-way leaves the old file.
    int rc = ko_replace_file(target.c_str(), out.data(), out.size());
    return rc == KO_ERROR_BAD_ARGUMENT ? KO_ERROR_PLATFORM_CALL_FAILED : rc;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

int ini_check_section(ko_ini_table_t *table, const char *section) {
  return table && section && find_section(table, section) ? 1 : 0;
}

int ini_create_section(ko_ini_table_t *table, const char *section) {
  if (!table || !section || !valid_section_name(section)) return 0;
  try {
    section_for(table, section);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  return 1;
}

int ini_check_entry(ko_ini_table_t *table, const char *section, const char *key) {
  return find_entry(table, section, key) ? 1 : 0;
}

int ini_create_entry(ko_ini_table_t *table, const char *section, const char *key, const void *value,
                     size_t len, int flags) {
  if (!table || !section || !key || (!value && len) || flags != 0 || !valid_key(key)) return 0;
  IniSection *s = find_section(table, section);
  if (!s) return 0;
  try {
    set_entry(*s, key, std::string(static_cast<const char *>(value ? value : ""), len));
  } catch (const std::bad_alloc &) {
    return 0;
  }
  return 1;
}

long long ini_get_entry_value(ko_ini_table_t *table, const char *section, const char *key,
                              void *buffer, size_t size) {
  const IniEntry *e = find_entry(table, section, key);
  if (!e) return -1;
  if (!buffer) return static_cast<long long>(e->value.size());
  if (size < e->value.size()) return -1;
  std::memcpy(buffer, e->value.data(), e->value.size());
  if (size > e->value.size()) static_cast<char *>(buffer)[e->value.size()] = '\0';
  return static_cast<long long>(e->value.size());
}

int ini_delete_entry(ko_ini_table_t *table, const char *section, const char *key) {
  if (!table || !section || !key) return 0;
  IniSection *s = find_section(table, section);
  if (!s) return 0;
  auto it = s->index.find(std::string_view(key));
  if (it == s->index.end()) return 0;
  auto entry = it->second;
  s->index.erase(it);  // before the name it points into goes
  s->entries.erase(entry);
  return 1;
}

int ini_delete_section(ko_ini_table_t *table, const char *section) {
  if (!table || !section) return 0;
  auto it = table->index.find(std::string_view(section));
  if (it == table->index.end()) return 0;
  auto found = it->second;
  table->index.erase(it);
  table->sections.erase(found);
  return 1;
}

}  // extern "C"
