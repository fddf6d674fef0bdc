// The executables whose validation failed, kept in an ordered map.
#include "core/msgbus/ko_peer_exe_validation_failed_map.h"

#include <map>
#include <new>
#include <string>

#include "ko/ko_result.h"

using node_value = std::map<std::string, uint32_t>::value_type;

// Keeps a time for each path behind an opaque handle and reports through result codes. A node
// handed out is the address of the map's own key and value pair, cast by as_node and read back by
// of_node, so a lookup and a walk give the same kind of pointer. A walk keeps its whole position
// in the caller's cursor, and the map stores nothing about it. No lock is taken here.
struct ko_peer_exe_validation_failed_map_s {
  std::map<std::string, uint32_t> entries;  // std::string orders by bytes
};

namespace {

// The address stays good while other paths are added or removed, because std::map does not move
// its elements.
const ko_peer_exe_validation_failed_map_node_t *as_node(const node_value &value) {
  return reinterpret_cast<const ko_peer_exe_validation_failed_map_node_t *>(&value);
}
const node_value &of_node(const ko_peer_exe_validation_failed_map_node_t *node) {
  return *reinterpret_cast<const node_value *>(node);
}

}  // namespace

int ko_peer_exe_validation_failed_map_create(ko_peer_exe_validation_failed_map_t **map) {
  if (map == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *map = new (std::nothrow) ko_peer_exe_validation_failed_map_s();
  return *map != nullptr ? KO_OK : KO_ERROR_NO_MEMORY;
}

int ko_peer_exe_validation_failed_map_add_entry(ko_peer_exe_validation_failed_map_t *map,
                                                const char *path, uint32_t time) {
  if (map == nullptr || path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    // Covers both cases: an unknown path gets a new entry, a known one just has its time replaced.
    map->entries[path] = time;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  return KO_OK;
}

int ko_peer_exe_validation_failed_map_get_value(const ko_peer_exe_validation_failed_map_t *map,
                                                const char *path, uint32_t *time) {
  if (map == nullptr || path == nullptr || time == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto it = map->entries.find(path);
  if (it == map->entries.end()) return KO_ERROR_NOT_FOUND;
  *time = it->second;
  return KO_OK;
}

const ko_peer_exe_validation_failed_map_node_t *
ko_peer_exe_validation_failed_map_find_entry_in_tree(const ko_peer_exe_validation_failed_map_t *map,
                                                     const char *path) {
  if (map == nullptr || path == nullptr) return nullptr;
  auto it = map->entries.find(path);
  return it == map->entries.end() ? nullptr : as_node(*it);
}

int ko_peer_exe_validation_failed_map_remove_entry(ko_peer_exe_validation_failed_map_t *map,
                                                   const char *path) {
  if (map == nullptr || path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Keys are unique, so erase returns 1 or 0, and 0 means the path was absent.
  return map->entries.erase(path) == 1 ? KO_OK : KO_ERROR_NOT_FOUND;
}

int ko_peer_exe_validation_failed_map_size(const ko_peer_exe_validation_failed_map_t *map,
                                           uint32_t *count) {
  if (map == nullptr || count == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *count = static_cast<uint32_t>(map->entries.size());
  return KO_OK;
}

int ko_peer_exe_validation_failed_map_get_next(const ko_peer_exe_validation_failed_map_t *map,
                                               ko_peer_exe_validation_failed_map_cursor_t *cursor) {
  if (map == nullptr || cursor == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Finds the first path greater than the cursor's: with a, b and c stored and the cursor at a, it
  // gives b. The key is read through the node, so that entry must still exist; removing it between
  // two calls leaves the cursor dangling. A path added during the walk is met only if it sorts
  // after the cursor.
  auto it = cursor->node == nullptr ? map->entries.begin()
                                    : map->entries.upper_bound(of_node(cursor->node).first);
  // The cursor is left as it was, still on the last entry.
  if (it == map->entries.end()) return KO_ERROR_NOT_FOUND;
  cursor->node = as_node(*it);
  cursor->path = it->first.c_str();
  cursor->time = it->second;
  return KO_OK;
}

int ko_peer_exe_validation_failed_map_clear(ko_peer_exe_validation_failed_map_t *map) {
  if (map == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The map stays usable, but a cursor from before must have its node set back to null.
  map->entries.clear();
  return KO_OK;
}

int ko_peer_exe_validation_failed_map_release(ko_peer_exe_validation_failed_map_t *map) {
  // Frees the entries too, so nodes and paths lent earlier end here.
  delete map;
  return KO_OK;
}
