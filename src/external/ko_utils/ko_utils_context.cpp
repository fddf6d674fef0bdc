// Agent context: a locked map from object names to borrowed objects.
#include "ko/ko_context.h"

#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

// The mutex guards the map, not the objects it points to. std::less<> lets a lookup take a
// string_view without building a std::string.
struct agent_context {
  std::mutex lock;
  std::map<std::string, void *, std::less<>> objects;
};

}  // namespace

KO_API int ko_context_create(void **context) {
  if (context == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *made = new (std::nothrow) agent_context;
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  *context = made;
  return KO_OK;
}

KO_API int ko_context_set_object_info(void *context, const char *name, void *object) {
  if (context == nullptr || name == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *ctx = static_cast<agent_context *>(context);
  try {
    std::lock_guard<std::mutex> hold(ctx->lock);
    // A null object removes the name, and removing an absent name still succeeds. Null is
    // therefore never stored, and a null from ko_context_get_object_info means there is no such
    // entry.
    if (object == nullptr) {
      auto found = ctx->objects.find(std::string_view(name));
      if (found != ctx->objects.end()) ctx->objects.erase(found);
    } else {
      ctx->objects[name] = object;
    }
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

KO_API void *ko_context_get_object_info(void *context, const char *name) {
  if (context == nullptr || name == nullptr) return nullptr;
  auto *ctx = static_cast<agent_context *>(context);
  // The lock covers the lookup alone; the caller must keep the object alive while using the
  // returned pointer.
  std::lock_guard<std::mutex> hold(ctx->lock);
  auto found = ctx->objects.find(std::string_view(name));
  return found == ctx->objects.end() ? nullptr : found->second;
}

KO_API int ko_context_release(void *context) {
  if (context == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The lock is not taken here, so no other thread may still be using the context. The stored
  // objects are not freed.
  delete static_cast<agent_context *>(context);
  return KO_OK;
}
