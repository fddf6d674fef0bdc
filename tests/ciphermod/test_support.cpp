// Support services: the process-wide logger, lists, the string joiner,
// resumable Base64 and items. Each test runs in its own process, so the
// logger slot starts empty in every one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ciphermod_utils.h"
#include "cr_test_util.h"

using namespace crtest;

namespace {

// Stays empty when the logger keeps its first callback, because other_cb is registered second.
std::vector<std::string> other_lines;
void other_cb(int, const char *text) {
  other_lines.emplace_back(text);
}

TEST(CrLogger, NothingBeforeRegistrationThenCutTo2047AndFirstCallbackStays) {
  // This must run before capture_logs: with no callback registered the message is dropped, not
  // held back for later delivery.
  log_message(CR_LOG_ERROR, "%s", "dropped");
  capture_logs();
  EXPECT_TRUE(log_capture().lines.empty());
  std::string longtext(5000, 'x');
  log_message(CR_LOG_INFO, "%s", longtext.c_str());
  ASSERT_EQ(log_capture().lines.size(), 1u);
  EXPECT_EQ(log_capture().lines[0].first, CR_LOG_INFO);
  EXPECT_EQ(log_capture().lines[0].second.size(), 2047u);
  // Registering a second callback answers CR_OK although the first one stays in use, so the return
  // code does not tell a caller that its callback took effect.
  EXPECT_EQ(cr_LIB_set_logger_cb(other_cb), CR_OK);
  log_message(CR_LOG_DEBUG, "after");
  EXPECT_TRUE(other_lines.empty());
  EXPECT_TRUE(logged("after"));
  EXPECT_EQ(cr_LIB_set_logger_cb(nullptr), CR_BAD_PARAMETER);
}

TEST(CrList, FifoOrderEmptyRemovalAndFreeLeavesValues) {
  capture_logs();
  cr_list_t *list = nullptr;
  ASSERT_EQ(list_new(&list), 1);
  int a = 1, b = 2, c = 3;
  void *out = nullptr;
  // The list calls answer 1 for success and 0 for refusal; an empty list is a refusal.
  EXPECT_EQ(list_remove_head(list, &out), 0);
  EXPECT_EQ(list_insert(list, nullptr), 0);
  EXPECT_TRUE(logged("Invalid argument to list insert\n"));
  for (int *v : {&a, &b, &c}) ASSERT_EQ(list_insert(list, v), 1);
  uint32_t n = 0;
  ASSERT_EQ(list_size(list, &n), 1);
  EXPECT_EQ(n, 3u);
  void *arr[2] = {};
  // Three values meet room for two: the traversal succeeds, fills the array from the head and
  // removes nothing, so the next removal still yields &a.
  ASSERT_EQ(list_traverse(list, arr, 2), 1);
  EXPECT_EQ(arr[0], &a);
  EXPECT_EQ(arr[1], &b);
  ASSERT_EQ(list_remove_head(list, &out), 1);
  EXPECT_EQ(out, &a);
  ASSERT_EQ(list_remove_head(list, &out), 1);
  EXPECT_EQ(out, &b);
  // Freeing with a value still inside frees only the list (the value is a
  // stack variable: freeing it would crash).
  EXPECT_EQ(list_free(list), 1);
  EXPECT_EQ(list_free(nullptr), 0);
}

TEST(CrJoiner, JoinsSizesAndRefusesShortBuffers) {
  capture_logs();
  char buf[16];
  memset(buf, 'z', sizeof buf);
  // The result counts the terminator, so three null parts give 1 and an empty string.
  EXPECT_EQ(create_concatenated_string(buf, sizeof buf, nullptr, nullptr, nullptr), 1u);
  EXPECT_STREQ(buf, "");
  // 4 + 1 + 4 characters and the terminator make 10.
  EXPECT_EQ(create_concatenated_string(buf, sizeof buf, "/dir", "/", "name"), 10u);
  EXPECT_STREQ(buf, "/dir/name");
  EXPECT_EQ(buf[15], '\0');  // the whole buffer was cleared
  memset(buf, 'z', sizeof buf);
  // The needed size comes back even when the text does not fit. A caller must compare the result
  // with its buffer size: 10 against 9 means nothing was joined.
  EXPECT_EQ(create_concatenated_string(buf, 9, "/dir", "/", "name"), 10u);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_TRUE(logged("Insufficient space in buffer"));
  EXPECT_EQ(create_concatenated_string(nullptr, 9, "a", nullptr, nullptr), 0u);
}

std::string encode(const std::string &s) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // There is no room for a terminator, so the returned count sets the length.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  uint32_t n = Base64Encode(reinterpret_cast<const unsigned char *>(s.data()),
                            static_cast<uint32_t>(s.size()), out.data(),
                            static_cast<uint32_t>(out.size()), nullptr, nullptr);
  out.resize(n);
  return out;
}

TEST(CrBase64, Rfc4648Vectors) {
  const std::pair<const char *, const char *> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
  for (const auto &v : vectors) {
    EXPECT_EQ(encode(v.first), v.second);
    unsigned char out[16];
    // The length given is far beyond the literal, so decoding has to end at the zero byte.
    uint32_t n = Base64Decode(v.second, 0xffffffffu, out, sizeof out, nullptr, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), v.first);
  }
}

// Encoding and decoding in pieces through the state word gives the one-call
// result; decoding skips line breaks and stops when the output is full.
TEST(CrBase64, ResumableAndBounded) {
  std::string data;
  // 200 bytes are 66 groups of three and 2 left over, so the final group needs padding. The bytes
  // are all different, since multiples of 7 do not repeat modulo 256 within 200 steps.
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7);
  const std::string whole = encode(data);
  // None of these sizes is a multiple of three, so groups are split between calls and the state
  // word must carry the rest.
  for (uint32_t piece : {1u, 2u, 5u, 64u}) {
    SCOPED_TRACE(piece);
    std::string pieced;
    uint32_t state = 0;
    size_t pos = 0;
    while (pos < data.size()) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - pos));
      char out[128];
      uint32_t used = 0;
      // Room for n + 1 characters is too little for the larger pieces: 64 bytes hold 21 full
      // groups, which need 84 characters. A call may therefore take only part of its input, and
      // the position advances by used, not by n.
      uint32_t w = Base64Encode(reinterpret_cast<const unsigned char *>(data.data()) + pos, n, out,
                                n + 1, &state, &used);
      pieced.append(out, w);
      pos += used;
      // A call that took nothing would repeat forever, so the test ends here instead.
      ASSERT_GT(used, 0u);
    }
    char tail[8];
    // Null input of length 0 closes the stream: it writes what the state still holds, with the
    // padding. Without this call the last group would be incomplete.
    pieced.append(tail, Base64Encode(nullptr, 0, tail, sizeof tail, &state, nullptr));
    EXPECT_EQ(pieced, whole);

    std::string with_breaks;
    for (size_t i = 0; i < whole.size(); ++i) {
      with_breaks += whole[i];
      // Breaks after every seventh character fall at changing places within the four-character
      // groups.
      if (i % 7 == 6) with_breaks += "\r\n";
    }
    std::string decoded;
    uint32_t dstate = 0;
    size_t dpos = 0;
    while (dpos < with_breaks.size()) {
      unsigned char out[64];
      uint32_t used = 0;
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, with_breaks.size() - dpos));
      uint32_t w = Base64Decode(with_breaks.data() + dpos, n, out, sizeof out, &dstate, &used);
      decoded.append(reinterpret_cast<char *>(out), w);
      // The count must include skipped line breaks: with pieces of one character, a lone "\r"
      // counted as 0 would be read again without end.
      dpos += used;
    }
    EXPECT_EQ(decoded, data);
  }
  unsigned char small[4];
  uint32_t used = 0;
  // Four bytes are 32 bits, and five characters carry only 30, so a sixth is needed.
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 8, small, 4, nullptr, &used), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(small), 4), "foob");
  EXPECT_EQ(used, 6u);  // the characters of "foob" and nothing more
}

TEST(CrItem, CopyCompareAndSetData) {
  cr_item_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(cr_ITEM_new(&a), CR_OK);
  ASSERT_EQ(cr_ITEM_new(&b), CR_OK);
  EXPECT_EQ(cr_ITEM_cmp(a, b), CR_ITEMS_DIFFER);  // two empty items differ
  const unsigned char bytes[] = {1, 2, 3};
  // A refused empty value leaves the item as it was, with length 0.
  EXPECT_EQ(cr_ITEM_set_data(a, bytes, 0), CR_BAD_PARAMETER);
  uint32_t len = 99;
  ASSERT_EQ(cr_ITEM_get_len(a, &len), CR_OK);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(cr_ITEM_set_data(a, bytes, 3), CR_OK);
  ASSERT_EQ(cr_ITEM_copy(a, &c), CR_OK);
  EXPECT_EQ(cr_ITEM_cmp(a, c), CR_ITEMS_EQUAL);
  ASSERT_EQ(cr_ITEM_set_data(b, bytes, 2), CR_OK);
  // The first two bytes agree; the lengths, 3 and 2, make the items differ.
  EXPECT_EQ(cr_ITEM_cmp(a, b), CR_ITEMS_DIFFER);
  ASSERT_EQ(cr_ITEM_set_data(c, bytes, 2), CR_OK);  // replaces the old copy
  EXPECT_EQ(cr_ITEM_cmp(b, c), CR_ITEMS_EQUAL);
  unsigned char out[3] = {};
  // The call takes no buffer size, so out must hold the item's full length. Getting all three
  // bytes also shows that changing c did not touch a, its source.
  ASSERT_EQ(cr_ITEM_get_data(a, out), CR_OK);
  EXPECT_EQ(memcmp(out, bytes, 3), 0);
  EXPECT_EQ(cr_ITEM_cmp(a, nullptr), CR_BAD_PARAMETER);
  for (cr_item_t *i : {a, b, c}) EXPECT_EQ(cr_ITEM_free(i), CR_OK);
  EXPECT_EQ(cr_ITEM_free(nullptr), CR_BAD_PARAMETER);
}

}  // namespace
