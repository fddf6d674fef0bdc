// Data-exchange properties: their exact JSON text, reading it back, and the
// message-level parse on first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/handle.h"
#include "transport_fixture.h"

using namespace kotest;

namespace {

using Set = ko_test::Handle<ko_message_wqt_properties_t, ko_message_wqt_properties_release>;

// The handle takes over the reference that the create call gives out, so a test may pass get()
// around freely while the handle is in scope.
Set new_set() {
  ko_message_wqt_properties_t *s = nullptr;
  ko_message_wqt_properties_create(&s);
  return Set(s);
}

// The text belongs to the caller and comes from the C heap, hence free rather than delete. It is
// copied into a string first, so tests compare by value. A null text becomes "<null>", because
// building a std::string from a null pointer is undefined; a failed call then shows as a plain
// mismatch.
std::string json_of(const ko_message_wqt_properties_t *set) {
  char *text = nullptr;
  EXPECT_EQ(ko_message_wqt_properties_to_jason(set, &text), KO_OK);
  std::string out = text != nullptr ? text : "<null>";
  std::free(text);
  return out;
}

// Callers pass pointers taken from temporaries, such as str("c1").get(), which die at the end of
// the calling statement. The array therefore has to hold its own reference to each element once it
// is pushed.
Array strings(std::initializer_list<ko_variant_t *> items) {
  ko_array_t *a = nullptr;
  ko_array_create(&a);
  for (ko_variant_t *v : items) ko_array_push(a, v);
  return Array(a);
}

// Key order and spacing are part of the expectation. The same text also serves as valid input
// further down, where pieces of it are found and replaced by their exact spelling. Rewording a key
// or a space here breaks those searches, and replace throws when given the npos of a failed find.
const char kEmptyJson[] =
    "{\"jsonVersion\": 1, \"messageType\": 0, \"version\": 1, \"messageId\": \"\", "
    "\"wqt.property.source.client.id\": \"\", \"wqt.property.source.client.type\": \"msgbus\", "
    "\"sourceBroker\": \"\", \"tenantId\": \"\", \"topic\": \"\", \"replyTopic\": \"\", "
    "\"brokerIds\": [], \"clientIds\": [], \"destinationTenantIds\": [], \"otherFields\": {}}";

TEST(WqtJson, EmptySetText) {
  EXPECT_EQ(json_of(new_set().get()), kEmptyJson);
}

// The number 5 is put into both the client list and the other fields, and appears in neither: only
// strings are written. The table entries come out sorted by key, "alpha" before "zeta", although
// "zeta" was added first. One topic call fills both "topic" and "replyTopic".
TEST(WqtJson, FilledSetTextSkipsNonStrings) {
  Set set = new_set();
  ko_message_wqt_properties_set_wqt_topic(set.get(), "alerts/\"hot\"");
  ko_message_wqt_properties_set_source_clientid(set.get(), "client-7");
  Variant number = u8(5);
  Array clients = strings({str("c1").get(), number.get(), str("c2").get()});
  Array brokers = strings({str("b1").get()});
  Array tenants = strings({});
  // The setter takes clients, brokers, tenants in that order, while the JSON lists brokers first.
  // Swapped arguments would still compile, since all three are arrays.
  ko_message_wqt_properties_set_wqt_destination(set.get(), clients.get(), brokers.get(),
                                                tenants.get());
  ko_table_t *fields = nullptr;
  ko_table_create(&fields);
  ko_table_add_entry(fields, "zeta", str("last").get());
  ko_table_add_entry(fields, "alpha", str("first").get());
  ko_table_add_entry(fields, "count", number.get());
  ko_message_wqt_properties_set_wqt_otherfields(set.get(), fields);
  // The test gives up its table before asking for the text, so the entries can appear only if the
  // set kept hold of them itself.
  ko_table_release(fields);
  EXPECT_EQ(json_of(set.get()),
            "{\"jsonVersion\": 1, \"messageType\": 0, \"version\": 1, \"messageId\": \"\", "
            "\"wqt.property.source.client.id\": \"client-7\", "
            "\"wqt.property.source.client.type\": \"msgbus\", \"sourceBroker\": \"\", "
            "\"tenantId\": \"\", \"topic\": \"alerts/\\\"hot\\\"\", "
            "\"replyTopic\": \"alerts/\\\"hot\\\"\", \"brokerIds\": [\"b1\"], "
            "\"clientIds\": [\"c1\", \"c2\"], \"destinationTenantIds\": [], "
            "\"otherFields\": {\"alpha\": \"first\", \"zeta\": \"last\"}}");
}

TEST(WqtJson, TextThatCannotBeEncodedIsAnError) {
  Set set = new_set();
  // Not UTF-8: no JSON string can hold it.
  ko_message_wqt_properties_set_wqt_topic(set.get(), "\xff\xfe");
  // A junk non-null value proves that the failing call clears the output; a pointer that started
  // as null could not show that. It is compared but not dereferenced.
  char *text = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(ko_message_wqt_properties_to_jason(set.get(), &text), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(text, nullptr);
  // The pipe form of a message holding it answers the same error.
  Message m = new_message();
  ko_message_set_wqt_topic(m.get(), "\xff");
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_message_as_variant(m.get(), &v), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(v, nullptr);
}

// The input strays from the written form on purpose: the source client type is absent and
// jsonVersion is 3, and both are accepted.
TEST(WqtJson, ReadBack) {
  const char *text =
      "{\"jsonVersion\": 3, \"messageType\": 4294967298, \"version\": 2, \"messageId\": \"m1\", "
      "\"wqt.property.source.client.id\": \"c\", \"sourceBroker\": \"b\", \"tenantId\": \"t\", "
      "\"topic\": \"first\", \"replyTopic\": \"second\", \"brokerIds\": [\"x\", 1], "
      "\"clientIds\": [], \"destinationTenantIds\": [\"d\"], "
      "\"otherFields\": {\"k\": \"v\", \"n\": 2}}";
  ko_message_wqt_properties_t *raw_set = nullptr;
  ASSERT_EQ(ko_message_wqt_properties_from_jason(text, &raw_set), KO_OK);
  Set set(raw_set);
  EXPECT_EQ(set->version, 2);
  // 4294967298 is 2^32 + 2, so keeping the low 32 bits leaves 2.
  EXPECT_EQ(set->message_type, 2);  // low 32 bits
  const char *s = nullptr;
  ASSERT_EQ(ko_message_wqt_properties_get_wqt_topic(set.get(), &s), KO_OK);
  // The two topic keys disagree in the input, and the getter answers with the value of
  // "replyTopic".
  EXPECT_STREQ(s, "second");
  ASSERT_EQ(ko_message_wqt_properties_get_wqt_msgid(set.get(), &s), KO_OK);
  EXPECT_STREQ(s, "m1");
  ASSERT_EQ(ko_message_wqt_properties_get_wqt_source_brokerid(set.get(), &s), KO_OK);
  EXPECT_STREQ(s, "b");
  size_t n = 0;
  ko_array_size(set->broker_ids, &n);
  // The list was ["x", 1]; the number is dropped on reading just as it is on writing. The other
  // fields below lose "n" in the same way and keep "k".
  EXPECT_EQ(n, 1u);
  ko_table_t *fields = nullptr;
  ASSERT_EQ(ko_message_wqt_properties_get_wqt_otherfields(set.get(), &fields), KO_OK);
  ko_table_size(fields, &n);
  EXPECT_EQ(n, 1u);
  // This getter hands out a reference that must be given back, unlike the string getters above,
  // whose results are not freed.
  ko_table_release(fields);
}

TEST(WqtJson, ReadRefusalsAndUnparseableText) {
  ko_message_wqt_properties_t *set = nullptr;
  std::string missing = kEmptyJson;
  // The comma before the key goes with it, so the text stays valid JSON and the missing key is the
  // sole reason for the refusal.
  missing.replace(missing.find(", \"otherFields\": {}"),
                  std::string(", \"otherFields\": {}").size(), "");
  EXPECT_EQ(ko_message_wqt_properties_from_jason(missing.c_str(), &set), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(set, nullptr);
  std::string wrong_kind = kEmptyJson;
  // The 12 is the length of the searched text, from the opening quote to the digit. That opening
  // quote also keeps the search from matching inside "jsonVersion".
  wrong_kind.replace(wrong_kind.find("\"version\": 1"), 12, "\"version\": \"1\"");
  // A key of the wrong type is reported like a missing one.
  EXPECT_EQ(ko_message_wqt_properties_from_jason(wrong_kind.c_str(), &set), KO_ERROR_NOT_FOUND);

  // Text that is not JSON at all is not refused, unlike valid JSON with a bad key: the caller gets
  // a set with version 1 and no topic.
  ASSERT_EQ(ko_message_wqt_properties_from_jason("{not json", &set), KO_OK);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->version, 1);
  const char *s = nullptr;
  EXPECT_EQ(ko_message_wqt_properties_get_wqt_topic(set, &s), KO_ERROR_MSGBUS_PROPERTY_NOT_SET);
  // An unset message id is answered with success and a null string, whereas an unset topic is an
  // error. Callers have to check the pointer here as well as the result.
  EXPECT_EQ(ko_message_wqt_properties_get_wqt_msgid(set, &s), KO_OK);
  EXPECT_EQ(s, nullptr);
  ko_message_wqt_properties_release(set);
}

TEST(WqtJson, MessageParsesOnFirstUse) {
  Message m = new_message();
  ASSERT_EQ(ko_message_set_wqt_topic(m.get(), "t/1"), KO_OK);
  ko_variant_t *raw_form = nullptr;
  ASSERT_EQ(ko_message_as_variant(m.get(), &raw_form), KO_OK);
  Variant form(raw_form);
  const char *v = nullptr;
  ASSERT_EQ(ko_message_get_property(m.get(), "protocolVersion", &v), KO_OK);
  EXPECT_STREQ(v, "1");
  ASSERT_EQ(ko_message_get_property(m.get(), "jsonPayload", &v), KO_OK);
  // A search for one piece is enough here, since the exact text is checked by the tests above.
  EXPECT_NE(std::string(v).find("\"topic\": \"t/1\""), std::string::npos);

  ko_message_t *raw_back = nullptr;
  ASSERT_EQ(ko_message_from_variant(form.get(), &raw_back), KO_OK);
  Message back(raw_back);
  // Reading a message back leaves its payload unparsed; the topic getter below is what triggers
  // the parse.
  EXPECT_EQ(back->wqt, nullptr);
  const char *topic = nullptr;
  ASSERT_EQ(ko_message_get_wqt_topic(back.get(), &topic), KO_OK);
  EXPECT_STREQ(topic, "t/1");

  Message other = new_message();
  EXPECT_EQ(ko_message_get_wqt_topic(other.get(), &topic), KO_ERROR_NOT_FOUND);
  ko_message_set_property(other.get(), "protocolVersion", "2");
  ko_message_set_property(other.get(), "jsonPayload", kEmptyJson);
  // The payload is well formed, so the version alone causes this refusal.
  EXPECT_EQ(ko_message_get_wqt_topic(other.get(), &topic), KO_ERROR_MSGBUS_PROTOCOL_VERSION);
  ko_message_set_property(other.get(), "protocolVersion", "1");
  // The earlier failure is not remembered: once the version is corrected, the same message parses.
  // The topic is present but empty in the payload, so it counts as set and comes back as "" with
  // success.
  ASSERT_EQ(ko_message_get_wqt_topic(other.get(), &topic), KO_OK);
  EXPECT_STREQ(topic, "");
}

}  // namespace
