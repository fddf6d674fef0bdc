// The tests ask for allocations that cannot succeed, to see the failure
// paths: the sanitizer's allocator must answer NULL for them, not abort.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
