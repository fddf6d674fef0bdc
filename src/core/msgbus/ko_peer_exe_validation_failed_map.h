// The executables whose validation failed, by path (ordered by bytes), each
// with the time in seconds it was recorded. The peer authentication records
// and looks them up on the i/o thread; the bus owns the map.
#ifndef KO_CORE_MSGBUS_PEER_EXE_VALIDATION_FAILED_MAP_H
#define KO_CORE_MSGBUS_PEER_EXE_VALIDATION_FAILED_MAP_H

#include <cstdint>

typedef struct ko_peer_exe_validation_failed_map_s ko_peer_exe_validation_failed_map_t;
// An entry of the map (opaque); valid until it is removed or the map cleared.
typedef struct ko_peer_exe_validation_failed_map_node_s ko_peer_exe_validation_failed_map_node_t;

// Walk position: a NULL node asks for the first entry; each call moves to
// the next and fills path (lent by the map) and time.
typedef struct ko_peer_exe_validation_failed_map_cursor_s {
  const ko_peer_exe_validation_failed_map_node_t *node;
  const char *path;
  uint32_t time;
} ko_peer_exe_validation_failed_map_cursor_t;

// Every function answers 1 for a NULL map or out-pointer.
int ko_peer_exe_validation_failed_map_create(ko_peer_exe_validation_failed_map_t **map);
// Inserts a copy of path, or updates the time of an existing path; 11 when
// the entry cannot be made.
int ko_peer_exe_validation_failed_map_add_entry(ko_peer_exe_validation_failed_map_t *map,
                                                const char *path, uint32_t time);
// 12 when absent.
int ko_peer_exe_validation_failed_map_get_value(const ko_peer_exe_validation_failed_map_t *map,
                                                const char *path, uint32_t *time);
// The entry of path, or NULL.
const ko_peer_exe_validation_failed_map_node_t *
ko_peer_exe_validation_failed_map_find_entry_in_tree(const ko_peer_exe_validation_failed_map_t *map,
                                                     const char *path);
// 12 when absent.
int ko_peer_exe_validation_failed_map_remove_entry(ko_peer_exe_validation_failed_map_t *map,
                                                   const char *path);
int ko_peer_exe_validation_failed_map_size(const ko_peer_exe_validation_failed_map_t *map,
                                           uint32_t *count);
// 12 after the last entry.
int ko_peer_exe_validation_failed_map_get_next(const ko_peer_exe_validation_failed_map_t *map,
                                               ko_peer_exe_validation_failed_map_cursor_t *cursor);
int ko_peer_exe_validation_failed_map_clear(ko_peer_exe_validation_failed_map_t *map);
// NULL is accepted.
int ko_peer_exe_validation_failed_map_release(ko_peer_exe_validation_failed_map_t *map);

#endif  // KO_CORE_MSGBUS_PEER_EXE_VALIDATION_FAILED_MAP_H
