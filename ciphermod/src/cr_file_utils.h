// File layer of the boundary's stores: whole-file advisory locks, locked
// open, whole-file replacement and removal, canonical directory paths and
// directory scans. Lock and open helpers answer 1 for success and 0 for
// failure; the others answer status codes. One interface, one body per
// platform (cr_file_utils_unix.cpp, cr_file_utils_win.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An open store file: a descriptor on POSIX systems, a file handle's value
// on Windows. kInvalidFile (all bits set) is no file.
#ifdef _WIN32
using cr_file_t = intptr_t;
#else
using cr_file_t = int;
#endif
inline constexpr cr_file_t kInvalidFile = -1;

// The separator of the paths the boundary joins, and the longest store file
// path (certificate and CRL directory joined with a file name). Windows
// keeps the system's classic path limit for those; its keystore paths may
// be longer, their directory being in the long "\\?\" form.
#ifdef _WIN32
inline constexpr char kPathSeparator[] = "\\";
inline constexpr size_t kStorePathMax = 260;
#else
inline constexpr char kPathSeparator[] = "/";
inline constexpr size_t kStorePathMax = 4096;
#endif

int readlock_file(cr_file_t fd);
int writelock_file(cr_file_t fd);
int unlock_file(cr_file_t fd);
// Opens path and takes the whole-file lock: shared and read-only, or
// exclusive and read-write (the file is created with mode 0660 when missing
// and emptied only once the lock is held). When the path was replaced while
// waiting for the lock, the new file is opened instead. The open never
// waits, and anything but a regular file (a fifo, a device, a directory) is
// refused.
int open_file_and_lock(const char *path, int read_only, cr_file_t *fd);
int unlock_and_close_file(cr_file_t fd);
void close_file(cr_file_t fd);
uint64_t get_file_size(cr_file_t fd);
// Reads size bytes from the file's current position into out, going on after
// interrupted and short reads. False when a read fails or the file ends first.
bool read_file_exactly(cr_file_t fd, unsigned char *out, uint64_t size);

// Replaces the file's content with len bytes: the bytes go to a temporary
// file in the same directory, which is renamed over the path while the lock
// on the old file is held (on Windows systems that cannot rename over an
// open file, the lock is let go just before the rename). Readers and a crash
// at any point see either the old or the new content. Before writing, the
// leftovers of dead writers in the directory are removed
// (remove_dead_writer_files). Anything but a regular file at the path is
// refused. 0 written, 1 failure.
uint32_t write_file(const char *path, const unsigned char *bytes, uint32_t len);
// Removes path under its exclusive lock without changing its content. A path
// that does not exist answers 0.
uint32_t delete_file(const char *path);
// Removes the name path at once, without a lock. 0 removed, 1 failure (also
// when nothing is there).
uint32_t remove_file(const char *path);

// Canonical absolute form of a path in a new zero-filled buffer (the caller
// frees it). POSIX: the path must exist; the buffer holds 4097 bytes and
// fulllen receives its capacity, 4096. Windows: the path need not exist; the
// form is the long one ("\\?\C:\...", "\\?\UNC\server\share\..."; a path
// already in that form is kept) and fulllen receives the buffer's size.
uint32_t create_max_path_format(const char *path, uint64_t len, char **full, uint64_t *fulllen);
// Removes every entry of dir (not descending); the first failure stops.
uint32_t delete_files_in_folder(const char *dir, uint64_t dirlen);
// Every entry of dir but "." and ".." (UTF-8 names, listing order) appended
// to names; false when dir cannot be listed.
bool list_directory(const char *dir, std::vector<std::string> *names);
// Name of the first entry of dir that is not a directory (heap string the
// caller frees); name is untouched when there is none.
uint32_t get_any_valid_files_in_folder(const char *dir, uint64_t dirlen, char **name);

// Removes the temporary files that writers killed between writing and
// renaming left in dir: named "." name ".tmp." pid "." counter, written by a
// process that no longer exists and locked by nobody. A live writer's file,
// of this process or another, is never touched. Answers how many went.
uint32_t remove_dead_writer_files(const char *dir);

// True when path names a regular file (symbolic links followed).
bool is_regular_file(const char *path);

// True for a name that stays inside the directory it is joined to: not
// empty, not "." or "..", and without a path separator (on Windows neither
// separator, nor a drive or stream colon).
bool is_plain_file_name(const char *name);

// Test seam: when set, write_file calls it after each step (1 target locked,
// 2 temporary file written and named, 3 renamed into place) so a test can stop the
// process between steps.
extern void (*write_file_step_hook)(int step);
