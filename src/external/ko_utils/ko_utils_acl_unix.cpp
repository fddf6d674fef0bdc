// Access lists on Linux: permission bits and an owning group.
#include "ko/ko_acl.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "ko/ko_result.h"

// has_mode tells a list without an entry from one whose mode is 0, which is a valid mode;
// ko_acl_attach_object refuses the list until ko_acl_add has set it.
struct ko_acl_s {
  int principal_kind = 0;
  std::string principal;
  bool has_mode = false;
  mode_t mode = 0;
};

namespace {

// The id of the named group or user, when the host knows it.
bool lookup_principal(const ko_acl_s &list, uid_t *uid, gid_t *gid) {
  // The strings of the found entry live in this block, so only the numeric id is copied out before
  // it goes.
  std::vector<char> scratch(16384);
  if (list.principal_kind == KO_ACL_PRINCIPAL_GROUP) {
    struct group entry {};
    struct group *found = nullptr;
    // getgrnam_r returns 0 with a null result when no such group exists, so both have to be
    // tested; the user branch does the same.
    if (getgrnam_r(list.principal.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr)
      return false;
    *gid = found->gr_gid;
    return true;
  }
  struct passwd entry {};
  struct passwd *found = nullptr;
  if (getpwnam_r(list.principal.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr)
    return false;
  *uid = found->pw_uid;
  return true;
}

}  // namespace

KO_API int ko_acl_create(int principal_kind, const char *principal, ko_acl_t **list) {
  if (principal == nullptr || list == nullptr ||
      (principal_kind != KO_ACL_PRINCIPAL_USER && principal_kind != KO_ACL_PRINCIPAL_GROUP))
    return KO_ERROR_BAD_ARGUMENT;
  try {
    auto *made = new ko_acl_s;
    made->principal_kind = principal_kind;
    made->principal = principal;
    *list = made;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

KO_API int ko_acl_add(ko_acl_t *list, int entry_kind, unsigned int mode, int reserved1,
                      int reserved2, int reserved3) {
  if (list == nullptr || entry_kind != KO_ACL_ENTRY_MODE || mode > 07777 || reserved1 != 0 ||
      reserved2 != 0 || reserved3 != 0)
    return KO_ERROR_BAD_ARGUMENT;
  // A list holds one mode: a second call replaces the first instead of merging the bits.
  list->mode = static_cast<mode_t>(mode);
  list->has_mode = true;
  return KO_OK;
}

KO_API int ko_acl_attach_object(ko_acl_t *list, const char *path, int object_kind, int flags) {
  if (list == nullptr || path == nullptr || object_kind != KO_ACL_OBJECT_FILE || flags != 0 ||
      !list->has_mode)
    return KO_ERROR_BAD_ARGUMENT;
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // waiting for a writer on a FIFO. Owner and bits are then set through this descriptor, so both
  // reach the same file even if the path is renamed meanwhile.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? KO_ERROR_NOT_FOUND : KO_ERROR_PLATFORM_CALL_FAILED;
  int rc = KO_OK;
  // An id of -1 tells fchown to leave that id alone; the lookup fills in just one of the two.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // An unknown principal leaves the owner as it is; the bits still apply.
  bool known = false;
  try {
    known = lookup_principal(*list, &uid, &gid);
  } catch (const std::bad_alloc &) {
    rc = KO_ERROR_NO_MEMORY;
  }
  // The owner goes first because a change of owner can clear the set-user-ID and set-group-ID
  // bits: with mode 02750, the reverse order could leave 0750. When this step fails, the mode is
  // not touched.
  if (known && fchown(fd, uid, gid) != 0) rc = KO_ERROR_PLATFORM_CALL_FAILED;
  if (rc == KO_OK && fchmod(fd, list->mode) != 0) rc = KO_ERROR_PLATFORM_CALL_FAILED;
  close(fd);
  return rc;
}

KO_API int ko_acl_release(ko_acl_t *list) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete list;
  return KO_OK;
}
