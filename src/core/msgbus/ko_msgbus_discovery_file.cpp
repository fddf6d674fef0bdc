// Parsing of the broker discovery file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/msgbus/ko_msgbus_discovery_file.h"
#include "ko/ko_ini_parser.h"
#include "ko/ko_result.h"

namespace ko::msgbus {

namespace {

int take_entry(const char *section, const char *key, const char *value, void *user) {
  auto *info = static_cast<discovery_info *>(user);
  if (section == nullptr || key == nullptr || value == nullptr) return 0;
  if (std::strcmp(section, kDiscoverySection) != 0) return 0;
  info->section_seen = true;
  if (std::strcmp(key, kDiscoveryPidKey) == 0) {
    char *end = nullptr;
    errno = 0;
    const long long pid = std::strtoll(value, &end, 10);
    // A process id is a positive 32-bit number; anything else is no pid.
    if (end != value && *end == '\0' && errno == 0 && pid > 0 && pid <= INT32_MAX) info->pid = pid;
  } else if (std::strcmp(key, kDiscoveryIdKey) == 0) {
    try {
      info->pipe_name.assign(value, strnlen(value, kDiscoveryIdMax));
    } catch (const std::bad_alloc &) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

int discovery_text_parse(const char *text, std::size_t length, discovery_info *info) {
  if (text == nullptr || info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  info->section_seen = false;
  int rc = KO_OK;
  if (length > 0) {
    try {
      // The parser writes into the text; it gets a terminated copy of its own.
      std::vector<char> copy(text, text + length);
      copy.push_back('\0');
      rc = ko_ini_parser_start(copy.data(), length, take_entry, info);
    } catch (const std::bad_alloc &) {
      return KO_ERROR_NO_MEMORY;
    }
  }
  // Earlier values live on only beside a section that still names the broker.
  if (rc == KO_OK && !info->section_seen) {
    info->pid = -1;
    info->pipe_name.clear();
  }
  return rc;
}

}  // namespace ko::msgbus
