// Messages: the 96-byte header of the pipe form, names, the refusals of the
// reader, the network form, properties, clones and auth info.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include "support/auth_info_sid_win.h"
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>

#include "support/platform_test_util.h"
#include "transport_fixture.h"

using namespace kotest;
using ko::msgbus::name_field;

namespace {

// Puts width bytes together lowest first, so D4 C3 B2 A1 at offset 4 reads as 0xA1B2C3D4 on a host
// of either byte order. The width may be at most 8, and nothing here checks the range: callers
// assert the block's size first.
uint64_t read_le(const std::vector<unsigned char> &b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// Uses EXPECT because a fatal ASSERT needs a function that returns void. After a failure the test
// goes on with whatever v holds, which is null if the call wrote nothing.
Variant pipe_form(ko_message_t *m) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_message_as_variant(m, &v), KO_OK);
  return Variant(v);
}

// Elements count from 1, so this is the raw block: the fixed header and any names behind it. The
// bytes come back as a vector, so they stay usable after the form is gone.
std::vector<unsigned char> header_of(ko_message_t *m) {
  Variant form = pipe_form(m);
  return raw_bytes(element(form.get(), 1).get());
}

// Pairs a hand-made block with an empty property table and runs the reader on it. The result code
// goes to the caller, which can then stop its own test with ASSERT.
Message read_back(const std::vector<unsigned char> &block, int *rc) {
  Variant form = array_of({raw(block.data(), block.size()).get(), empty_table().get()});
  ko_message_t *m = nullptr;
  *rc = ko_message_from_variant(form.get(), &m);
  return Message(m);
}

TEST(MessagePipeForm, FreshMessageIsHeaderAndEmptyTable) {
  Message m = new_message();
  Variant form = pipe_form(m.get());
  ASSERT_EQ(array_size(form.get()), 2u);
  // A fresh message has no names, ids or pids, so 95 of the 96 bytes are zero; byte 1 alone is
  // set, to 96, the same number as the header's length.
  std::vector<unsigned char> expected(96, 0);
  expected[1] = 96;
  EXPECT_EQ(raw_bytes(element(form.get(), 1).get()), expected);
  ko_table_t *t = nullptr;
  ASSERT_EQ(ko_variant_get_table(element(form.get(), 2).get(), &t), KO_OK);
  // Starts at 99 so that a size call that writes nothing cannot pass for an empty table.
  size_t n = 99;
  ko_table_size(t, &n);
  EXPECT_EQ(n, 0u);
  ko_table_release(t);
}

// Every header field lands at its offset, little-endian, and reads back.
TEST(MessagePipeForm, HeaderFieldLayout) {
  // One row of the layout table. All values travel as uint64_t, whatever the field's width; set
  // casts down to the field's type and get widens again. The lambdas capture nothing, which is
  // what lets them convert to plain function pointers.
  struct Field {
    const char *name;
    size_t offset, width;
    uint64_t value;
    void (*set)(ko_message_header &, uint64_t);
    uint64_t (*get)(const ko_message_header &);
  };
  // The values show up a wrong byte order or width: the source pid has eight different bytes, 511
  // is FF 01 and needs both bytes of the status, and -2 as a pid fills all eight bytes with the
  // sign carried through.
  const Field fields[] = {
      {"flags", 2, 1, 0x13, [](ko_message_header &h, uint64_t v) { h.flags = uint8_t(v); },
       [](const ko_message_header &h) -> uint64_t { return h.flags; }},
      {"correlation id", 4, 4, 0xA1B2C3D4,
       [](ko_message_header &h, uint64_t v) { h.correlation_id = uint32_t(v); },
       [](const ko_message_header &h) -> uint64_t { return h.correlation_id; }},
      {"status", 12, 2, 511, [](ko_message_header &h, uint64_t v) { h.status = uint16_t(v); },
       [](const ko_message_header &h) -> uint64_t { return h.status; }},
      {"source pid", 32, 8, 0x0102030405060708,
       [](ko_message_header &h, uint64_t v) { h.source_pid = int64_t(v); },
       [](const ko_message_header &h) -> uint64_t { return uint64_t(h.source_pid); }},
      {"destination pid", 72, 8, uint64_t(-2),
       [](ko_message_header &h, uint64_t v) { h.destination_pid = int64_t(v); },
       [](const ko_message_header &h) -> uint64_t { return uint64_t(h.destination_pid); }},
  };
  for (const Field &f : fields) {
    SCOPED_TRACE(f.name);
    Message m = new_message();
    f.set(m->header, f.value);
    std::vector<unsigned char> bytes = header_of(m.get());
    ASSERT_EQ(bytes.size(), 96u);
    EXPECT_EQ(read_le(bytes, f.offset, f.width), f.value);
    EXPECT_EQ(bytes[1], 96);
    // Nothing else changed.
    std::vector<unsigned char> others = bytes;
    // Blanks the field under test and byte 1, then compares the whole block with zeros. A write
    // that spilled into a neighbour, such as a four-byte store for the two-byte status, would show
    // here if it left anything but zero there.
    for (size_t i = 0; i < f.width; ++i) others[f.offset + i] = 0;
    others[1] = 0;
    EXPECT_EQ(others, std::vector<unsigned char>(96, 0));
    int rc = -1;
    Message back = read_back(bytes, &rc);
    ASSERT_EQ(rc, KO_OK);
    EXPECT_EQ(f.get(back->header), f.value);
  }
}

// Stored lengths count the closing NUL: "a" takes 2 and "svc" takes 4, so the block is 96 + 2 + 4
// = 102 bytes and the destination starts at 96 + 2 = 98.
TEST(MessagePipeForm, NamesFollowTheHeaderInOrder) {
  Message m = new_message();
  ko::msgbus::message_set_name(m.get(), name_field::source, "a");
  ko::msgbus::message_set_name(m.get(), name_field::destination, "svc");
  std::vector<unsigned char> bytes = header_of(m.get());
  ASSERT_EQ(bytes.size(), 96u + 2 + 4);
  EXPECT_EQ(read_le(bytes, 16, 8), 2u);  // source name length
  EXPECT_EQ(read_le(bytes, 56, 8), 4u);  // destination name length
  EXPECT_STREQ(reinterpret_cast<const char *>(&bytes[96]), "a");
  EXPECT_STREQ(reinterpret_cast<const char *>(&bytes[98]), "svc");

  // The qualifiers are checked only by a round trip, so this test does not pin their byte
  // positions, just that all four names come back in their own fields.
  ko::msgbus::message_set_name(m.get(), name_field::source_qualifier, "sq");
  ko::msgbus::message_set_name(m.get(), name_field::destination_qualifier, "dq1");
  int rc = -1;
  Message back = read_back(header_of(m.get()), &rc);
  ASSERT_EQ(rc, KO_OK);
  EXPECT_STREQ(back->source_name, "a");
  EXPECT_STREQ(back->destination_name, "svc");
  EXPECT_STREQ(back->source_qualifier, "sq");
  EXPECT_STREQ(back->destination_qualifier, "dq1");
  EXPECT_EQ(back->header.source_name_length, 2u);
  EXPECT_EQ(back->header.destination_name_length, 4u);
  EXPECT_EQ(back->header.source_qualifier_length, 3u);
  EXPECT_EQ(back->header.destination_qualifier_length, 4u);
}

TEST(MessagePipeForm, ReaderAdvancesByDeclaredLengthAndKeepsTextLength) {
  // Source name declared as 6 bytes holding "ab\0" and padding, then "x".
  std::vector<unsigned char> b(96, 0);
  b[1] = 96;
  // Sets the low byte of an eight-byte little-endian length; the other seven are already zero.
  b[16] = 6;
  b[56] = 2;
  // The source name takes bytes 96 to 101, so the destination must be read from 102. A reader that
  // advanced by the text's own 3 bytes would land on 'z' instead of "x". The length kept in the
  // message is the 3 of "ab" and its NUL, not the declared 6.
  const unsigned char names[] = {'a', 'b', 0, 'z', 'z', 0, 'x', 0};
  b.insert(b.end(), names, names + sizeof(names));
  int rc = -1;
  Message m = read_back(b, &rc);
  ASSERT_EQ(rc, KO_OK);
  EXPECT_STREQ(m->source_name, "ab");
  EXPECT_EQ(m->header.source_name_length, 3u);
  EXPECT_STREQ(m->destination_name, "x");
}

TEST(MessagePipeForm, ReaderRefusals) {
  std::vector<unsigned char> header(96, 0);
  header[1] = 96;
  // Works on a copy of the valid header, so cases do not affect each other. It writes len as eight
  // little-endian bytes at offset at and appends tail as the name bytes.
  auto with_length = [&](size_t at, uint64_t len, std::vector<unsigned char> tail) {
    std::vector<unsigned char> b = header;
    for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(len >> (8 * i));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // A complete header without names, so each case built on it fails for the shape of the array
  // alone.
  Variant ok_raw = raw(header.data(), header.size());
  Variant table = empty_table();
  Variant text = str("x");
  struct Case {
    const char *what;
    Variant form;
    int rc;
  };
  // The codes tell the stages apart: a wrong count or element type is an I/O error, a value that
  // is no array fails a condition, and a block whose bytes do not cover what it declares is a
  // capacity error.
  std::vector<Case> cases;
  cases.push_back({"one element", array_of({ok_raw.get()}), KO_ERROR_MSGBUS_IO});
  cases.push_back({"four elements", array_of({ok_raw.get(), table.get(), text.get(), text.get()}),
                   KO_ERROR_MSGBUS_IO});
  cases.push_back({"string header", array_of({text.get(), table.get()}), KO_ERROR_MSGBUS_IO});
  cases.push_back({"no table", array_of({ok_raw.get(), text.get()}), KO_ERROR_MSGBUS_IO});
  cases.push_back({"not an array", str("abc"), KO_ERROR_CONDITION_FAILED});
  cases.push_back({"95 bytes", array_of({raw(header.data(), 95).get(), table.get()}),
                   KO_ERROR_BUFFER_CAPACITY});
  // The first declares 5 bytes where 3 exist. The second has a NUL, but as the third byte, outside
  // the declared 2. The third is 2^64 - 9: added to offset 96 it wraps round to 87, which is below
  // the block's 98 bytes, so a check that simply adds offset and length would let it through.
  for (auto [what, at, len, tail] :
       std::vector<std::tuple<const char *, size_t, uint64_t, std::vector<unsigned char>>>{
           {"name past the end", 16, 5, {'a', 'b', 0}},
           {"no NUL within length", 56, 2, {'a', 'b', 0}},
           {"huge length", 80, ~uint64_t(0) - 8, {'a', 0}},
       }) {
    std::vector<unsigned char> b = with_length(at, len, tail);
    cases.push_back(
        {what, array_of({raw(b.data(), b.size()).get(), table.get()}), KO_ERROR_BUFFER_CAPACITY});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A pointer that is neither null nor ever dereferenced: the reader has to clear the result
    // itself on each refusal, not just leave it alone.
    ko_message_t *m = reinterpret_cast<ko_message_t *>(0x1);
    EXPECT_EQ(ko_message_from_variant(c.form.get(), &m), c.rc);
    EXPECT_EQ(m, nullptr);
  }
}

// A payload lengthens the array to three and leaves the property table second, so both must
// survive the trip.
TEST(MessagePipeForm, PayloadIsThirdElement) {
  Message m = new_message();
  Variant payload = str("body");
  ko_message_set_payload(m.get(), payload.get());
  ko_message_set_property(m.get(), "k", "v");
  Variant form = pipe_form(m.get());
  ASSERT_EQ(array_size(form.get()), 3u);
  ko_message_t *back = nullptr;
  ASSERT_EQ(ko_message_from_variant(form.get(), &back), KO_OK);
  // Takes over the message; back is used below only as a borrowed pointer to it.
  Message owned(back);
  ko_variant_t *p = nullptr;
  ASSERT_EQ(ko_message_get_payload(back, &p), KO_OK);
  const char *s = nullptr;
  ko_variant_get_string(p, &s);
  EXPECT_STREQ(s, "body");
  // The payload handed out is the caller's to release. The text in s was read from it, so it is
  // compared before this.
  ko_variant_release(p);
  const char *value = nullptr;
  ASSERT_EQ(ko_message_get_property(back, "k", &value), KO_OK);
  EXPECT_STREQ(value, "v");
  ko_message_auth_info_t *info = nullptr;
  // The pipe form was read without a connection behind it, so no auth info is attached yet.
  EXPECT_EQ(ko_message_get_auth_info(back, &info), KO_ERROR_MSGBUS_NO_AUTH_INFO);
}

TEST(MessagePipeForm, OverlongNameIsRefused) {
  Message m = new_message();
  ko::msgbus::message_set_name(m.get(), name_field::destination, "x");
  // Raises only the length in the header; the text is still the two bytes of "x". The refusal
  // therefore has to come from the declared length, one past the limit.
  m->header.destination_name_length = uint64_t(KO_MESSAGE_NAME_MAX_LENGTH) + 1;
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_message_as_variant(m.get(), &v), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(v, nullptr);
}

TEST(MessageNetworkForm, FourteenItemsWithBlankNames) {
  Message m = new_message();
  m->header.flags = 0x12;
  m->header.correlation_id = 77;
  m->header.status = 6;
  m->header.source_pid = 4242;
  m->header.destination_pid = 99;
  ko::msgbus::message_set_name(m.get(), name_field::destination, "svc");
  ko_variant_t *raw_form = nullptr;
  ASSERT_EQ(ko_message_as_network_variant(m.get(), &raw_form), KO_OK);
  Variant form(raw_form);
  ASSERT_EQ(array_size(form.get()), 2u);
  Variant items = element(form.get(), 1);
  ASSERT_EQ(array_size(items.get()), 14u);
  // The destination was set to "svc" above, yet all four of these items are a single space: this
  // form does not carry the names. The message read back thus has " " as its destination, with
  // length 2 counting the NUL.
  for (size_t i : {9u, 11u, 12u, 14u}) {
    const char *s = nullptr;
    ASSERT_EQ(ko_variant_get_string(element(items.get(), i).get(), &s), KO_OK);
    EXPECT_STREQ(s, " ");
  }
  ko_message_t *back = nullptr;
  ASSERT_EQ(ko_message_from_network_variant(form.get(), &back), KO_OK);
  // Owns the message from here on, which leaves back free to serve as the result pointer of the
  // refused calls below.
  Message owned(back);
  EXPECT_EQ(back->header.flags, 0x12);
  EXPECT_EQ(back->header.correlation_id, 77u);
  EXPECT_EQ(back->header.status, 6);
  EXPECT_EQ(back->header.source_pid, 4242);
  EXPECT_EQ(back->header.destination_pid, 99);
  EXPECT_STREQ(back->destination_name, " ");
  EXPECT_EQ(back->header.destination_name_length, 2u);

  // Refusals: a wrong outer count, a first element that is no array, an
  // item that is not text where a name stands.
  Variant table = empty_table();
  Variant one = array_of({items.get()});
  EXPECT_EQ(ko_message_from_network_variant(one.get(), &back), KO_ERROR_MSGBUS_IO);
  Variant not_array = array_of({table.get(), table.get()});
  EXPECT_EQ(ko_message_from_network_variant(not_array.get(), &back), KO_ERROR_BAD_ARGUMENT);
  // An item array with just the first of the 14 items, inside an outer array of the right size.
  // Only failure is asked for, not a particular code.
  Variant short_items = array_of({element(items.get(), 1).get()});
  Variant truncated = array_of({short_items.get(), table.get()});
  EXPECT_NE(ko_message_from_network_variant(truncated.get(), &back), KO_OK);
  EXPECT_EQ(back, nullptr);
}

// A clone shares its properties with the original: one set on the clone is read from the original,
// and the URL set on the original is read from the clone. Code that changes a clone's properties
// changes both.
TEST(Message, PropertiesCloneAndTimestamp) {
  Message m = new_message();
  ko_message_t *raw_clone = nullptr;
  ASSERT_EQ(ko_message_clone(m.get(), &raw_clone), KO_OK);
  Message clone(raw_clone);
  ASSERT_EQ(ko_message_set_property(clone.get(), "prop.key.a", "1"), KO_OK);
  const char *v = nullptr;
  ASSERT_EQ(ko_message_get_property(m.get(), "prop.key.a", &v), KO_OK);
  EXPECT_STREQ(v, "1");
  EXPECT_EQ(ko_message_get_property(m.get(), "absent", &v), KO_ERROR_NOT_FOUND);
  uint64_t ts = 0;
  EXPECT_EQ(ko_message_get_timestamp(m.get(), &ts), KO_ERROR_NOT_SUPPORTED);
  // Null arguments get the same answer, so the call must not touch them.
  EXPECT_EQ(ko_message_get_timestamp(nullptr, nullptr), KO_ERROR_NOT_SUPPORTED);
  // The URL is kept as an ordinary property, under the name HTTP_OPT_URL.
  ASSERT_EQ(ko_message_set_cs_set_url(m.get(), "https://x"), KO_OK);
  ASSERT_EQ(ko_message_get_property(clone.get(), "HTTP_OPT_URL", &v), KO_OK);
  EXPECT_STREQ(v, "https://x");
}

TEST(MessageAuthInfo, Attributes) {
  ko_message_auth_info_t *info = nullptr;
  ASSERT_EQ(ko_message_auth_info_create(&info), KO_OK);
  int n = 0;
  ASSERT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, &n), 0);
  // A new info starts out as trusted; code that wants another level must set it.
  EXPECT_EQ(n, KO_TRUST_LEVEL_TRUSTED);
  // An attribute that was not set is reported as missing auth info, which differs from the code
  // for a bad argument. The getter serves several types, so the pointer passed must fit the
  // attribute: text here, int for ids, unsigned char for the self flag.
  const char *text = nullptr;
  EXPECT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_ISSUER, &text),
            KO_ERROR_MSGBUS_NO_AUTH_INFO);
  EXPECT_EQ(ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_SUBJECT,
                                               static_cast<const char *>(nullptr)),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_SUBJECT, "CN=peer"), 0);
  EXPECT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SUBJECT, &text), 0);
  EXPECT_STREQ(text, "CN=peer");
  for (int attribute : {KO_MESSAGE_AUTH_INFO_PID, KO_MESSAGE_AUTH_INFO_UID,
                        KO_MESSAGE_AUTH_INFO_GID, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL}) {
    SCOPED_TRACE(attribute);
    // The numbers are stored as given: even the trust level takes 1000 and more, so the setter
    // does not hold it to the named levels.
    EXPECT_EQ(ko_message_auth_info_set_attribute(info, attribute, 1000 + attribute), 0);
    EXPECT_EQ(ko_message_auth_info_get_attribute(info, attribute, &n), 0);
    EXPECT_EQ(n, 1000 + attribute);
  }
  // Starts at 9 to show that the getter writes it. 0x101 does not fit a byte and must come back as
  // 1.
  unsigned char self = 9;
  EXPECT_EQ(ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_SELF, 0x101), 0);
  EXPECT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SELF, &self), 0);
  EXPECT_EQ(self, 1);
#if !defined(_WIN32)
  // Linux accounts have no SID.
  EXPECT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SID, &text),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_SID, "S-1-5-18"),
            KO_ERROR_BAD_ARGUMENT);
#endif
  // An unknown attribute number has its own code, in both directions; a known one with a null
  // result pointer is a bad argument.
  EXPECT_EQ(ko_message_auth_info_get_attribute(info, 9, &n), KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(ko_message_auth_info_set_attribute(info, 9, 1), KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_PID,
                                               static_cast<int *>(nullptr)),
            KO_ERROR_BAD_ARGUMENT);
  // Must come before info is reused for the next object, or the first would be lost.
  ko_message_auth_info_release(info);

  ASSERT_EQ(ko_message_auth_info_self_create(&info), KO_OK);
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_PID, &n);
  EXPECT_EQ(n, static_cast<int>(kotest::current_process_id()));
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_UID, &n);
#if defined(_WIN32)
  EXPECT_EQ(n, 0);  // Windows accounts are no numbers
#else
  // The effective user counts, not the real one; the two differ in a set-uid program.
  EXPECT_EQ(n, static_cast<int>(geteuid()));
#endif
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SELF, &self);
  EXPECT_EQ(self, 1);
  ko_message_auth_info_release(info);
}

#if defined(_WIN32)
// The SID is the info's own copy: the caller's may go at once.
TEST(MessageAuthInfo, SidIsKeptAsTheInfosOwnCopy) {
  ko_message_auth_info_t *info = nullptr;
  ASSERT_EQ(ko_message_auth_info_create(&info), KO_OK);
  const void *sid = nullptr;
  EXPECT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SID, &sid),
            KO_ERROR_MSGBUS_NO_AUTH_INFO);
  EXPECT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SID,
                                               static_cast<const void **>(nullptr)),
            KO_ERROR_BAD_ARGUMENT);
  const unsigned char malformed[8] = {9, 1, 0, 0, 0, 0, 0, 5};  // revision 9
  // Null and a malformed SID are refused alike. Both come before any valid SID is set.
  for (const void *bad :
       {static_cast<const void *>(nullptr), static_cast<const void *>(malformed)}) {
    EXPECT_EQ(ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_SID, bad),
              KO_ERROR_BAD_ARGUMENT);
  }
  // Two SIDs of different size, 28 bytes with five sub-authorities and 12 with one, are set on the
  // same info, so the second has to replace a longer first.
  for (const char *text : {"S-1-5-21-1-2-3-1001", "S-1-5-18"}) {
    SCOPED_TRACE(text);
    PSID made = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(text, &made));
    EXPECT_EQ(ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_SID,
                                                 static_cast<const void *>(made)),
              KO_OK);
    // Wiped before it is freed, because freed memory often keeps its old content and a kept
    // pointer might then still pass. The length is computed before the bytes are cleared.
    std::memset(made, 0, GetLengthSid(made));
    LocalFree(made);
    ASSERT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SID, &sid), KO_OK);
    EXPECT_EQ(kotest::sid_string(sid), text);
  }
  ko_message_auth_info_release(info);

  // This process's own auth info carries its user's SID.
  ASSERT_EQ(ko_message_auth_info_self_create(&info), KO_OK);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Receives the TOKEN_USER and, behind it, the SID that its User.Sid points to. The buffer must
  // therefore outlive the comparison, while the token can be closed as soon as it is filled.
  unsigned char user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  // Replaces the pointer from the earlier info, which went with that object. The new one belongs
  // to this info, so the comparison comes before the release.
  ASSERT_EQ(ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SID, &sid), KO_OK);
  EXPECT_TRUE(EqualSid(const_cast<PSID>(sid), reinterpret_cast<TOKEN_USER *>(user)->User.Sid));
  ko_message_auth_info_release(info);
}
#endif

}  // namespace
