// Encode and decode throughput of the variant serializer and the typed
// reading against raw msgpack-c on the same bytes in the same run: a typical
// bus payload (a table of 20 mixed values) and a large one (an array of
// mixed values, 100000 unless KO_BENCH_LARGE_COUNT says otherwise).
//
// The raw encode packs the msgpack_object tree that msgpack-c's unpacker
// made from our bytes; the raw decode unpacks those bytes into a zone. At
// the end the run prints our time per byte over the raw time per byte.

#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ko/ko_deserializer.h"
#include "ko/ko_serializer.h"
#include "ko/ko_variant.h"

namespace {

// v is read after the creator ran, whatever the order of argument evaluation.
ko_variant_t *check(int rc, ko_variant_t *const &v) {
  // A failure ends the process, so callers use the returned value without testing it.
  if (rc != KO_OK) {
    std::fprintf(stderr, "building the payload failed: %d\n", rc);
    std::exit(1);
  }
  return v;
}

// Takes ownership of element.
void push(ko_array_t *a, ko_variant_t *element) {
  // The array must hold its own reference after the push, because the caller's is dropped on the
  // next line.
  ko_array_push(a, element);
  ko_variant_release(element);
}

void add(ko_table_t *t, const char *key, ko_variant_t *value) {
  // Works as push does: the table keeps the value and the caller's reference ends here, so a
  // freshly made value can be passed straight in.
  ko_table_add_entry(t, key, value);
  ko_variant_release(value);
}

// One of eight value kinds, by position.
ko_variant_t *mixed_value(size_t i) {
  ko_variant_t *v = nullptr;
  static const char text[] = "endpoint.value.0123456789";
  static const unsigned char blob[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The position alone decides kind and content, so each run builds the same payload. Position 10
  // gives 10 % 8 = 2, a string.
  switch (i % 8) {
    case 0:
      // The product varies the size of the numbers: position 8 gives 63352. Up to 100000 elements
      // it stays within 32 bits; far larger counts wrap around.
      return check(ko_variant_create_from_uint32(static_cast<uint32_t>(i * 7919), &v), v);
    case 1:
      return check(ko_variant_create_from_int64(-static_cast<int64_t>(i) * 31, &v), v);
    case 2:
      // The length stays between 8 and 23, within the 25 characters of text. Position 2 takes 10
      // characters and position 10 takes 18.
      return check(ko_variant_create_from_string(text, 8 + i % 16, &v), v);
    case 3:
      return check(ko_variant_create_from_double(static_cast<double>(i) / 3.0, &v), v);
    case 4:
      return check(ko_variant_create_from_bool(static_cast<ko_bool_t>(i & 1), &v), v);
    case 5:
      return check(ko_variant_create_from_raw(blob, sizeof blob, &v), v);
    case 6:
      return check(ko_variant_create(&v), v);
    default:
      // Keeps the low 8 bits, so position 263 gives 7.
      return check(ko_variant_create_from_uint8(static_cast<uint8_t>(i), &v), v);
  }
}

ko_variant_t *typical_payload() {
  ko_table_t *t = nullptr;
  ko_table_create(&t);
  static const char *const keys[] = {
      "msg.id",  "msg.type", "src.pid",    "dst.pid",    "topic", "status", "priority",
      "created", "payload",  "auth.level", "user",       "host",  "retry",  "timeout.ms",
      "flags",   "digest",   "props.pipe", "props.peer", "ratio"};
  // These 19 keys and the list added below make the 20 entries. A value follows its key's index,
  // not its name: "ratio" has index 18 and gets a string of 10 characters.
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
    add(t, keys[i], mixed_value(i));
  }
  ko_array_t *list = nullptr;
  ko_array_create(&list);
  for (size_t i = 0; i < 3; ++i) {
    // The first three kinds: the number 0, the number -31 and a 10-character string.
    push(list, mixed_value(i));
  }
  ko_variant_t *v = nullptr;
  // add releases the variant v points to, so v is free to receive the table variant afterwards.
  add(t, "list", check(ko_variant_create_from_array(list, &v), v));
  ko_array_release(list);
  check(ko_variant_create_from_table(t, &v), v);
  ko_table_release(t);
  return v;
}

ko_variant_t *large_payload(size_t count) {
  ko_array_t *a = nullptr;
  ko_array_create(&a);
  for (size_t i = 0; i < count; ++i) {
    // Each value is made and handed over in turn, so the array is the only holder. A count of 0
    // gives an empty array.
    push(a, mixed_value(i));
  }
  ko_variant_t *v = nullptr;
  check(ko_variant_create_from_array(a, &v), v);
  ko_array_release(a);
  return v;
}

struct Payload {
  ko_variant_t *variant = nullptr;
  // Must not change once object is filled, because msgpack-c leaves strings and binary values in
  // object pointing into this buffer.
  std::string bytes;      // our encoding
  msgpack_zone zone;      // holds object
  msgpack_object object;  // msgpack-c's view of bytes
};

Payload &payload(int which) {
  // Static, so the payloads keep their addresses and live until the process ends. Each is built on
  // first use, and a set variant marks it as built.
  static Payload payloads[2];
  Payload &p = payloads[which];
  if (p.variant != nullptr) {
    return p;
  }
  size_t large = 100000;
  if (const char *env = std::getenv("KO_BENCH_LARGE_COUNT")) {
    // Text that does not start with a number gives 0, and so an empty array.
    large = std::strtoul(env, nullptr, 10);
  }
  p.variant = which == 0 ? typical_payload() : large_payload(large);
  ko_serializer_t *s = nullptr;
  ko_serializer_create(&s);
  ko_serializer_add_variant(s, p.variant);
  const char *data = nullptr;
  size_t size = 0;
  ko_serializer_get(s, &data, &size);
  // Copied while the serializer still exists, since data was obtained from it and it is destroyed
  // next.
  p.bytes.assign(data, size);
  ko_serializer_destroy(s);
  msgpack_zone_init(&p.zone, 8192);
  size_t off = 0;
  // Success also means that the object used up the whole buffer, as msgpack-c reports leftover
  // bytes with a different code.
  if (msgpack_unpack(p.bytes.data(), p.bytes.size(), &off, &p.zone, &p.object) !=
      MSGPACK_UNPACK_SUCCESS) {
    std::fprintf(stderr, "msgpack-c cannot read the payload\n");
    std::exit(1);
  }
  return p;
}

void BM_Encode(benchmark::State &state) {
  // Called before the timed loop, so building the payload is not measured.
  Payload &p = payload(static_cast<int>(state.range(0)));
  ko_serializer_t *s = nullptr;
  ko_serializer_create(&s);
  for (auto _ : state) {
    if (ko_serializer_add_variant(s, p.variant) != KO_OK) {
      state.SkipWithError("encode failed");
      break;
    }
    const char *data = nullptr;
    size_t size = 0;
    ko_serializer_get(s, &data, &size);
    benchmark::DoNotOptimize(data);
    // Empties the serializer for the next round. Otherwise the encodings would pile up and each
    // pass would return more than one payload.
    ko_serializer_reset(s);
  }
  ko_serializer_destroy(s);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes.size()));
}

void BM_RawEncode(benchmark::State &state) {
  Payload &p = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    msgpack_sbuffer buffer;
    // The buffer starts empty and grows while packing, so its allocation and release are part of
    // the measured time.
    msgpack_sbuffer_init(&buffer);
    msgpack_packer packer;
    msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
    msgpack_pack_object(&packer, p.object);
    benchmark::DoNotOptimize(buffer.data);
    msgpack_sbuffer_destroy(&buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes.size()));
}

void BM_Decode(benchmark::State &state) {
  Payload &p = payload(static_cast<int>(state.range(0)));
  ko_deserializer_t *d = nullptr;
  ko_deserializer_create(&d);
  for (auto _ : state) {
    // Every round feeds exactly one encoded value and takes one out, so nothing is left over for
    // the next.
    ko_deserializer_put(d, p.bytes.data(), p.bytes.size());
    ko_variant_t *v = nullptr;
    if (ko_deserializer_get_next(d, &v) != KO_OK) {
      state.SkipWithError("decode failed");
      break;
    }
    // The decoded value belongs to this loop. Freeing it here keeps memory flat and counts the
    // release in the decode time.
    ko_variant_release(v);
  }
  ko_deserializer_destroy(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes.size()));
}

void BM_RawDecode(benchmark::State &state) {
  Payload &p = payload(static_cast<int>(state.range(0)));
  msgpack_unpacker unpacker;
  msgpack_unpacker_init(&unpacker, MSGPACK_UNPACKER_INIT_BUFFER_SIZE);
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  for (auto _ : state) {
    // The same streaming path: copy the bytes in, take the object out.
    if (msgpack_unpacker_buffer_capacity(&unpacker) < p.bytes.size()) {
      // The capacity must cover the whole payload before the memcpy below. Reserving can move the
      // buffer, so its address is fetched only afterwards.
      msgpack_unpacker_reserve_buffer(&unpacker, p.bytes.size());
    }
    std::memcpy(msgpack_unpacker_buffer(&unpacker), p.bytes.data(), p.bytes.size());
    // Tells the unpacker how many bytes were placed in its buffer; until then it does not parse
    // them.
    msgpack_unpacker_buffer_consumed(&unpacker, p.bytes.size());
    // Each call frees what result held from the previous round, so that cost is measured here as
    // well.
    if (msgpack_unpacker_next(&unpacker, &result) != MSGPACK_UNPACK_SUCCESS) {
      state.SkipWithError("raw decode failed");
      break;
    }
    benchmark::DoNotOptimize(result.data);
  }
  msgpack_unpacked_destroy(&result);
  msgpack_unpacker_destroy(&unpacker);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes.size()));
}

// The argument is the index given to payload(): 0 is the typical one, 1 the large one. It also
// ends the run's name, as in "BM_Encode/0".
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_RawEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_RawDecode)->Arg(0)->Arg(1);

class RatioReporter : public kobench::RateReporter {
 public:
  RatioReporter() : RateReporter("bytes_per_second") {}
  void PrintRatios() const {
    std::printf("\nko_serialization time / raw msgpack-c time, per byte:\n");
    for (const char *op : {"Encode", "Decode"}) {
      for (const char *arg : {"0", "1"}) {
        // Both names must match the registered ones: "Encode" and "1" give "BM_Encode/1" and
        // "BM_RawEncode/1".
        const std::string ours = std::string("BM_") + op + "/" + arg;
        const std::string raw = std::string("BM_Raw") + op + "/" + arg;
        const auto r = time_ratio(ours, raw);
        // Without a ratio for the pair, for example when a filter left out one side, the line is
        // skipped.
        if (!r) {
          continue;
        }
        std::printf("  %s %-8s %8.1f MB/s vs %8.1f MB/s: %.2fx\n", op,
                    arg[0] == '0' ? "typical" : "large", rate(ours) / 1e6, rate(raw) / 1e6, *r);
      }
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Comes after the runs because the ratios are computed from the figures the reporter gathered
  // during them.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
