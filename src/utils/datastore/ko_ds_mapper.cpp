// The mapper: a datastore that routes each call to the registered datastore
// whose prefix begins the path, with the prefix taken off.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ko_ds_internal.h"

namespace {

using ko::ds::guarded;

// Each prefix in prefix_of is four letters and a backslash. route compares this many characters
// and the operations skip as many, so a prefix of another length would break both.
constexpr std::size_t kPrefixLength = 5;

// ds is borrowed: nothing here releases it, so it must stay alive until it is removed or the
// mapper is gone. Routing goes by type alone, not by name.
struct Registration {
  int32_t type;
  std::optional<std::string> name;
  ko_ds_t *ds;
};

struct Mapper : ko::ds::Record {
  Mapper();
  std::vector<Registration> registrations;  // oldest first
};

const char *prefix_of(int32_t type) {
  switch (type) {
    case KO_DS_MAPPER_TYPE_INI:
      return "MINI\\";
    case KO_DS_MAPPER_TYPE_REGISTRY:
      return "MREG\\";
    case KO_DS_MAPPER_TYPE_DATABASE:
      return "MDBH\\";
    default:
      // An unknown type can still be registered, but route passes over it.
      return nullptr;
  }
}

// The datastore that serves the path, or null (801).
ko_ds_t *route(ko_ds_t *mapper, const char *path) {
  // With two datastores of one type, the older one gets the calls until it is removed.
  for (const Registration &r : ko::ds::record<Mapper>(mapper)->registrations) {
    const char *prefix = prefix_of(r.type);
    // The match is case-sensitive and stops at a terminator, so a path under five characters never
    // matches. That keeps path + kPrefixLength within the string: "MINI\net" becomes "net", and
    // "MINI\" becomes the empty path.
    if (prefix && std::strncmp(path, prefix, kPrefixLength) == 0) return r.ds;
  }
  return nullptr;
}

int mapper_set(ko_ds_t *ds, const char *path, const char *key, ko_variant_t *value) {
  if (!ds || !path) return KO_ERROR_CONDITION_FAILED;
  return guarded([&] {
    ko_ds_t *target = route(ds, path);
    // A path without a mapping is reported ahead of a missing key or value.
    if (!target) return KO_ERROR_DS_NO_MAPPING;
    if (!key || !value) return KO_ERROR_CONDITION_FAILED;
    if (!target->methods || !target->methods->set) return KO_ERROR_NOT_SUPPORTED;
    return target->methods->set(target, path + kPrefixLength, key, value);
  });
}

int mapper_get(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
               ko_variant_t **value) {
  if (!ds || !path) return KO_ERROR_CONDITION_FAILED;
  return guarded([&] {
    ko_ds_t *target = route(ds, path);
    if (!target) return KO_ERROR_DS_NO_MAPPING;
    if (!key || !value) return KO_ERROR_CONDITION_FAILED;
    if (!target->methods || !target->methods->get) return KO_ERROR_NOT_SUPPORTED;
    return target->methods->get(target, path + kPrefixLength, key, wanted, value);
  });
}

int mapper_rem(ko_ds_t *ds, const char *path, const char *key) {
  if (!ds || !path) return KO_ERROR_CONDITION_FAILED;
  return guarded([&] {
    ko_ds_t *target = route(ds, path);
    if (!target) return KO_ERROR_DS_NO_MAPPING;
    if (!target->methods || !target->methods->rem) return KO_ERROR_NOT_SUPPORTED;
    // A null key is passed on, since backends may take it as removal of the whole path.
    return target->methods->rem(target, path + kPrefixLength, key);
  });
}

int mapper_release(ko_ds_t *ds) {
  delete ko::ds::record<Mapper>(ds);  // the registered datastores stay
  return KO_OK;
}

// The table's address also serves as the type mark that is_mapper tests before a cast to Mapper.
const ko_ds_methods_t kMapperMethods = {
    mapper_set, mapper_get, nullptr, nullptr, mapper_rem, mapper_release, nullptr,
};

Mapper::Mapper() : Record(&kMapperMethods) {}

bool is_mapper(ko_ds_t *ds) {
  return ds->methods == &kMapperMethods;
}

}  // namespace

extern "C" {

KO_API int ko_ds_mapper_create(ko_ds_mapper_t **mapper) {
  if (!mapper) return KO_ERROR_BAD_ARGUMENT;
  Mapper *m = new (std::nothrow) Mapper;
  if (!m) return KO_ERROR_NO_MEMORY;
  *mapper = m;
  return KO_OK;
}

KO_API int ko_ds_mapper_ds_add(ko_ds_mapper_t *mapper, int32_t type, ko_ds_t *ds,
                               const char *name) {
  if (!mapper || !ds || !is_mapper(mapper)) return KO_ERROR_BAD_ARGUMENT;
  try {
    Registration r{type, std::nullopt, ds};
    // Copying the name and growing the list can both throw, so both stay inside the try.
    if (name) r.name = name;
    ko::ds::record<Mapper>(mapper)->registrations.push_back(std::move(r));
  } catch (const std::bad_alloc &) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  return KO_OK;
}

// Takes out the oldest registration of ds only; one added twice still routes afterwards. A ds that
// was never added also answers KO_OK.
KO_API int ko_ds_mapper_ds_remove(ko_ds_mapper_t *mapper, ko_ds_t *ds) {
  if (!mapper || !ds || !is_mapper(mapper)) return KO_ERROR_BAD_ARGUMENT;
  auto &list = ko::ds::record<Mapper>(mapper)->registrations;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->ds == ds) {
      list.erase(it);
      // erase invalidates the iterator, so the loop must end here.
      break;
    }
  }
  return KO_OK;
}

KO_API int ko_ds_mapper_release(ko_ds_mapper_t *mapper) {
  if (!mapper) return KO_ERROR_BAD_ARGUMENT;
  if (mapper->methods && mapper->methods->release) mapper->methods->release(mapper);
  return KO_OK;
}

}  // extern "C"
