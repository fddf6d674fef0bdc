// Auth info: the attributes of the process that sent a message.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "utils/common/ko_alloc.h"

namespace {

// Copies before freeing, so a failed allocation keeps the old value, and text may even be the
// pointer get_text returned for this slot. Null is refused, so an attribute once set can be
// replaced but not cleared.
int set_text(char **slot, const char *text) {
  if (text == nullptr) return KO_ERROR_BAD_ARGUMENT;
  char *copy = ko::mem_strdup(text);
  if (copy == nullptr) return KO_ERROR_NO_MEMORY;
  std::free(*slot);
  *slot = copy;
  return KO_OK;
}

// Lends the stored pointer without copying: it's valid until the attribute is set again or the
// info is released. An unset attribute gives an error and leaves *out as it was.
int get_text(const char *slot, const char **out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (slot == nullptr) return KO_ERROR_MSGBUS_NO_AUTH_INFO;
  *out = slot;
  return KO_OK;
}

// Attribute 2, where the platform has SIDs.
int set_sid(void **slot, const void *sid) {
  void *copy = nullptr;
  const int rc = ko::msgbus::os_sid_copy(sid, &copy);
  if (rc != KO_OK) return rc;
  // The old SID goes only after the copy has succeeded, so a failure leaves the slot unchanged.
  ko::msgbus::os_sid_free(*slot);
  *slot = copy;
  return KO_OK;
}

int get_sid(const void *slot, const void **out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (slot == nullptr) return KO_ERROR_MSGBUS_NO_AUTH_INFO;
  *out = slot;
  return KO_OK;
}

// Integers have no unset state, so unlike text and SID attributes they always read successfully,
// giving the stored value even if nobody set it.
int get_int(int32_t value, int *out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *out = value;
  return KO_OK;
}

}  // namespace

extern "C" {

// When allocation fails, *info is null as well as the error being returned.
KO_API int ko_message_auth_info_create(ko_message_auth_info_t **info) {
  if (info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *info = new (std::nothrow) ko_message_auth_info_s();
  return *info != nullptr ? KO_OK : KO_ERROR_NO_MEMORY;
}

// Refreshes only uid, gid and SID; pid, self and trust level are left to the caller.
KO_API int ko_message_auth_info_self_set_os_credentials(ko_message_auth_info_t *info) {
  if (info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko::msgbus::os_effective_ids(&info->uid, &info->gid);
  // The SID returned by the OS layer becomes the property of info, so it's stored without a copy
  // and freed on release. If none is available, an earlier SID stays in place.
  if (void *own = ko::msgbus::os_own_sid(); own != nullptr) {
    ko::msgbus::os_sid_free(info->sid);
    info->sid = own;
  }
  return KO_OK;
}

KO_API int ko_message_auth_info_self_create(ko_message_auth_info_t **info) {
  int rc = ko_message_auth_info_create(info);
  if (rc != KO_OK) return rc;
  (*info)->self = 1;
  (*info)->trust_level = KO_TRUST_LEVEL_TRUSTED;
  (*info)->pid = ko::msgbus::os_current_pid();
  // This can fail only on a null info, which creation has already ruled out, so no half-built
  // object needs releasing here.
  return ko_message_auth_info_self_set_os_credentials(*info);
}

// The attribute alone decides which pointer type is pulled from args, and the compiler can't check
// it. Callers must pass exactly the matching type: const char ** for issuer and subject, const
// void ** for the SID, int * for the numbers.
KO_API int ko_message_auth_info_vgetopt(const ko_message_auth_info_t *info, int attribute,
                                        va_list args) {
  if (info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  switch (attribute) {
    case KO_MESSAGE_AUTH_INFO_ISSUER:
      return get_text(info->issuer, va_arg(args, const char **));
    case KO_MESSAGE_AUTH_INFO_SUBJECT:
      return get_text(info->subject, va_arg(args, const char **));
    case KO_MESSAGE_AUTH_INFO_SID:
      // Linux has no SID; its argument is not even read.
      if (!ko::msgbus::os_has_sids()) return KO_ERROR_BAD_ARGUMENT;
      return get_sid(info->sid, va_arg(args, const void **));
    case KO_MESSAGE_AUTH_INFO_PID:
      return get_int(info->pid, va_arg(args, int *));
    case KO_MESSAGE_AUTH_INFO_UID:
      return get_int(info->uid, va_arg(args, int *));
    case KO_MESSAGE_AUTH_INFO_GID:
      return get_int(info->gid, va_arg(args, int *));
    case KO_MESSAGE_AUTH_INFO_SELF: {
      // This attribute is written as a single byte. A caller that passes the address of an int
      // would get only one of its bytes changed.
      auto *out = va_arg(args, unsigned char *);
      if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
      *out = info->self;
      return KO_OK;
    }
    case KO_MESSAGE_AUTH_INFO_TRUST_LEVEL:
      return get_int(info->trust_level, va_arg(args, int *));
    // An unknown attribute is refused without touching args, since the type of its argument isn't
    // known.
    default:
      return KO_ERROR_UNSUPPORTED_VALUE;
  }
}

KO_API int ko_message_auth_info_get_attribute(const ko_message_auth_info_t *info, int attribute,
                                              ...) {
  va_list args;
  va_start(args, attribute);
  int rc = ko_message_auth_info_vgetopt(info, attribute, args);
  va_end(args);
  return rc;
}

// Mirrors ko_message_auth_info_vgetopt, but takes values instead of pointers to them. Text and
// SIDs are copied, so the caller keeps ownership of what it passes.
KO_API int ko_message_auth_info_vsetopt(ko_message_auth_info_t *info, int attribute, va_list args) {
  if (info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  switch (attribute) {
    case KO_MESSAGE_AUTH_INFO_ISSUER:
      return set_text(&info->issuer, va_arg(args, const char *));
    case KO_MESSAGE_AUTH_INFO_SUBJECT:
      return set_text(&info->subject, va_arg(args, const char *));
    case KO_MESSAGE_AUTH_INFO_SID:
      if (!ko::msgbus::os_has_sids()) return KO_ERROR_BAD_ARGUMENT;
      return set_sid(&info->sid, va_arg(args, const void *));
    case KO_MESSAGE_AUTH_INFO_PID:
      info->pid = va_arg(args, int);
      return KO_OK;
    case KO_MESSAGE_AUTH_INFO_UID:
      info->uid = va_arg(args, int);
      return KO_OK;
    case KO_MESSAGE_AUTH_INFO_GID:
      info->gid = va_arg(args, int);
      return KO_OK;
    case KO_MESSAGE_AUTH_INFO_SELF:
      // The flag travels as an int because variadic arguments narrower than int are promoted. Only
      // the low 8 bits are kept: 1 stores 1, while 256 stores 0.
      info->self = static_cast<uint8_t>(va_arg(args, int) & 0xFF);
      return KO_OK;
    case KO_MESSAGE_AUTH_INFO_TRUST_LEVEL:
      info->trust_level = va_arg(args, int);
      return KO_OK;
    default:
      return KO_ERROR_UNSUPPORTED_VALUE;
  }
}

KO_API int ko_message_auth_info_set_attribute(ko_message_auth_info_t *info, int attribute, ...) {
  va_list args;
  va_start(args, attribute);
  int rc = ko_message_auth_info_vsetopt(info, attribute, args);
  va_end(args);
  return rc;
}

// Messages and their clones share one info through this count, so an attribute changed through one
// holder shows up for all of them.
KO_API int ko_message_auth_info_add_ref(ko_message_auth_info_t *info) {
  if (info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  info->ref_count.fetch_add(1, std::memory_order_relaxed);
  return KO_OK;
}

KO_API int ko_message_auth_info_release(ko_message_auth_info_t *info) {
  if (info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Only the caller that brings the count from 1 to 0 goes on to free the members.
  if (info->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return KO_OK;
  std::free(info->issuer);
  std::free(info->subject);
  // The SID goes back through the OS layer that allocated it, whereas the two texts are plain heap
  // strings.
  ko::msgbus::os_sid_free(info->sid);
  delete info;
  return KO_OK;
}

}  // extern "C"
