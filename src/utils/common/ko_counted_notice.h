// A notice in the log of something whoever causes it may make happen as
// often as they like (a refused connection, a failed admission, an answer
// given without a check): the first few occurrences of an interval are told
// in full, the others within it only counted, and the count goes with the
// next one told. The interval begins with the first occurrence told in it.
//
// An occurrence may be known only later, as a check that is about to run
// may fail: a place among the told ones is reserved for it before, so that
// its own lines are written only when it holds one, and it then either
// occurred (told, or counted) or is withdrawn (its place given back).
//
// Occurrences are counted by kind, Kinds of them. Not locked: its owner
// serialises its use. Times are of a monotonic clock, in nanoseconds.
#ifndef KO_UTILS_COMMON_COUNTED_NOTICE_H
#define KO_UTILS_COMMON_COUNTED_NOTICE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace ko {

template <size_t Kinds = 1>
class counted_notice {
 public:
  using counts = std::array<uint64_t, Kinds>;

  // A reserved place: told is whether the occurrence is told in full.
  struct place {
    bool told = false;
    uint64_t interval = 0;  // the start of the interval it was held in
  };

  constexpr counted_notice(uint64_t interval_ns, unsigned told_per_interval)
      : interval_ns_(interval_ns), told_per_interval_(told_per_interval) {}

  // Whether an occurrence at now_ns would only be counted.
  bool quiet(uint64_t now_ns) const { return in_interval(now_ns) && told_ >= told_per_interval_; }

  // Reserves a place for an occurrence to be known later.
  place reserve(uint64_t now_ns) {
    if (quiet(now_ns)) return place{};
    if (!in_interval(now_ns)) {
      since_ = now_ns;
      told_ = 0;
      started_ = true;
    }
    ++told_;
    return place{true, since_};
  }

  // The occurrence of a reserved place happened, of kind: true when it is
  // told in full, *untold then holding what was only counted since the one
  // told before it (this one not among them); false when it is counted.
  bool occurred(const place &p, counts *untold, size_t kind = 0) {
    if (!p.told) {
      ++untold_[kind];
      return false;
    }
    *untold = untold_;
    untold_ = counts{};
    return true;
  }

  // The occurrence of a reserved place did not happen: a place held in the
  // present interval is given back.
  void withdraw(const place &p) {
    if (p.told && started_ && p.interval == since_ && told_ > 0) --told_;
  }

  // One occurrence at now_ns, told or counted at once (as occurred).
  bool occur(uint64_t now_ns, counts *untold, size_t kind = 0) {
    return occurred(reserve(now_ns), untold, kind);
  }
  bool occur(uint64_t now_ns, uint64_t *untold) requires(Kinds == 1) {
    counts c{};
    const bool told = occur(now_ns, &c);
    if (told) *untold = c[0];
    return told;
  }
  bool occurred(const place &p, uint64_t *untold) requires(Kinds == 1) {
    counts c{};
    const bool told = occurred(p, &c);
    if (told) *untold = c[0];
    return told;
  }

  // When the present interval began (0 before the first one told).
  uint64_t since() const { return started_ ? since_ : 0; }

 private:
  // A time a little before the interval's start (read on another thread
  // before its owner took its lock) is within it.
  bool in_interval(uint64_t now_ns) const {
    return started_ && (now_ns < since_ || now_ns - since_ < interval_ns_);
  }

  uint64_t interval_ns_;
  unsigned told_per_interval_;
  bool started_ = false;
  uint64_t since_ = 0;
  unsigned told_ = 0;  // places held in the present interval
  counts untold_{};
};

}  // namespace ko

#endif  // KO_UTILS_COMMON_COUNTED_NOTICE_H
