// The allocation countdown of the fault-injection programs. Every allocation
// that can be refused asks next_allocation_fails(): the runtime's raw
// allocations (the ko_alloc_fault_hook seam), OpenSSL (through
// CRYPTO_set_mem_functions), SQLCipher (through SQLITE_CONFIG_MALLOC) and, in
// builds without sanitizers, the program's own operator new.
#ifndef KO_TESTS_FAULT_INJECTION_FAULT_COUNTDOWN_H
#define KO_TESTS_FAULT_INJECTION_FAULT_COUNTDOWN_H

#include <cstddef>
#include <functional>
#include <string>

namespace fault {

enum class Mode {
  once,        // only the n-th allocation fails
  persistent,  // the n-th and every later one fail
};

// Arms the countdown: the n-th allocation from now (n >= 1) fails.
void arm(long n, Mode mode);
// Disarms it; answers whether an allocation was refused since arm().
bool disarm();
// Asked by every hooked allocation, from any thread.
bool next_allocation_fails() noexcept;

// What the heap holds now: live blocks where the program counts its own
// allocations, allocated bytes under AddressSanitizer.
size_t live_heap();

// Routes OpenSSL and SQLCipher allocations through the countdown; call once
// before either library allocates.
void install_library_hooks();

// Whether operator new is counted and refused too (builds without sanitizers).
bool operator_new_hooked();

// Runs op once without faults (it must answer 0), then, for each mode and for
// n = 1, 2, ..., with the n-th allocation refused until a run refuses none.
// Each run must answer 0 or one of the no-memory codes, leave the heap as it
// found it, and pass check() (run disarmed) when one is given.
void run_countdown(const std::string &name, const std::function<int()> &op,
                   std::initializer_list<int> no_memory_codes,
                   const std::function<void()> &check = nullptr);

}  // namespace fault

#endif  // KO_TESTS_FAULT_INJECTION_FAULT_COUNTDOWN_H
