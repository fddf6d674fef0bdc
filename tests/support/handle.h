// One owner type for the handles of the C interface in tests: a unique_ptr
// whose deleter calls the handle's release function.
//   using variant_ptr = ko_test::Handle<ko_variant_t, ko_variant_release>;
#ifndef KO_TESTS_SUPPORT_HANDLE_H
#define KO_TESTS_SUPPORT_HANDLE_H

#include <memory>

namespace ko_test {

template <auto Release>
struct HandleDeleter {
  template <typename T>
  void operator()(T *handle) const {
    Release(handle);
  }
};

template <typename T, auto Release>
using Handle = std::unique_ptr<T, HandleDeleter<Release>>;

}  // namespace ko_test

#endif  // KO_TESTS_SUPPORT_HANDLE_H
