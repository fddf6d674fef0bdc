// Random numbers from the system's random source.
#include "ko/ko_rand.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

KO_API unsigned long ko_sys_rand(void) {
  try {
    std::random_device source;
    unsigned long value = 0;
    for (size_t i = 0; i < sizeof value; i += 4) {
      // Two shifts by 16, because one shift by 32 is undefined where unsigned long has 32 bits;
      // there the loop runs once, with 64 bits twice.
      value = (value << 16 << 16) | static_cast<unsigned long>(source() & 0xFFFFFFFFu);
    }
    return value;
  } catch (...) {
    static std::mutex lock;
    static std::mt19937_64 fallback(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<uint64_t>(getpid()));
    // The generator's state is shared by all threads, so each draw holds the lock.
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<unsigned long>(fallback());
  }
}
