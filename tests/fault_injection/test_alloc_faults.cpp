// Every public operation of the table below runs with its n-th allocation
// refused, once and then persistently, for every n until it completes with no
// refusal. A run answers success or the no-memory code, leaves the objects it
// was given usable, and returns the heap to where it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ciphermod.h"
#include "fault_injection/fault_countdown.h"
#include "ko/ko_datastore.h"
#include "ko/ko_deserializer.h"
#include "ko/ko_ds_database.h"
#include "ko/ko_ds_ini.h"
#include "ko/ko_ds_xml.h"
#include "ko/ko_file_logger.h"
#include "ko/ko_generic_log_filter.h"
#include "ko/ko_logger.h"
#include "ko/ko_message.h"
#include "ko/ko_serializer.h"
#include "ko/ko_variant.h"
#include "ko_database.h"
#include "support/temp_dir.h"

namespace {

using kotest::read_file;
using kotest::TempDir;

constexpr int kNoMemory = KO_ERROR_NO_MEMORY;

// Answers the first failing code of a sequence of calls.
#define TRY(call)             \
  do {                        \
    int rc_ = (call);         \
    if (rc_ != 0) return rc_; \
  } while (0)

// A code no operation answers: a result that came back wrong.
constexpr int kWrongResult = -1;

class AllocFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fault::install_library_hooks(); }
};

// A table holding a string, a wide string, a number and an array of two
// entries, read back and compared with a copy built the same way.
int build_table(ko_table_t **out) {
  ko_table_t *table = nullptr;
  TRY(ko_table_create(&table));
  // Adds the variant made by rc's call, then drops the caller's reference.
  auto add = [&](const char *key, int rc, ko_variant_t *&v) {
    if (rc == 0) rc = ko_table_add_entry(table, key, v);
    ko_variant_release(v);
    v = nullptr;
    return rc;
  };
  ko_variant_t *v = nullptr;
  ko_array_t *array = nullptr;
  int rc = ko_variant_create_from_string("agent", 5, &v);
  rc = add("name", rc, v);
  if (rc == 0) rc = add("wide", ko_variant_create_from_wstring(L"h\u00f4te", 4, &v), v);
  if (rc == 0) rc = add("count", ko_variant_create_from_int64(-42, &v), v);
  if (rc == 0) rc = ko_array_create(&array);
  for (int i = 0; rc == 0 && i < 2; ++i) {
    rc = ko_variant_create_from_uint32(static_cast<uint32_t>(i), &v);
    if (rc == 0) rc = ko_array_push(array, v);
    ko_variant_release(v);
    v = nullptr;
  }
  if (rc == 0) rc = ko_variant_create_from_array(array, &v);
  ko_array_release(array);
  if (rc == 0) rc = add("list", 0, v);
  if (rc != 0) {
    ko_table_release(table);
    return rc;
  }
  *out = table;
  return 0;
}

TEST_F(AllocFaults, VariantAndTableBuilding) {
  fault::run_countdown("table building",
                       [] {
                         ko_table_t *a = nullptr, *b = nullptr;
                         TRY(build_table(&a));
                         int rc = build_table(&b);
                         ko_bool_t equal = 0;
                         if (rc == 0) rc = ko_table_is_equal(a, b, &equal);
                         if (rc == 0 && !equal) rc = kWrongResult;
                         ko_array_t *keys = nullptr;
                         if (rc == 0) rc = ko_table_get_keys(a, &keys);
                         size_t n = 0;
                         if (rc == 0) rc = ko_array_size(keys, &n);
                         if (rc == 0 && n != 4) rc = kWrongResult;
                         if (rc == 0) rc = ko_table_remove_entry(a, "wide");
                         ko_variant_t *got = nullptr;
                         if (rc == 0 && ko_table_get_value(a, "wide", &got) != KO_ERROR_NOT_FOUND)
                           rc = kWrongResult;
                         ko_variant_release(got);
                         ko_array_release(keys);
                         ko_table_release(a);
                         ko_table_release(b);
                         return rc;
                       },
                       {kNoMemory});
}

TEST_F(AllocFaults, SerializeAndDeserialize) {
  ko_table_t *table = nullptr;
  ASSERT_EQ(build_table(&table), 0);
  ko_variant_t *variant = nullptr;
  ASSERT_EQ(ko_variant_create_from_table(table, &variant), 0);
  ko_table_release(table);

  std::string bytes;
  fault::run_countdown("serialize",
                       [&] {
                         ko_serializer_t *s = nullptr;
                         TRY(ko_serializer_create(&s));
                         int rc = ko_serializer_add_variant(s, variant);
                         const char *data = nullptr;
                         size_t size = 0;
                         if (rc == 0) rc = ko_serializer_get(s, &data, &size);
                         if (rc == 0) bytes.assign(data, size);
                         ko_serializer_destroy(s);
                         return rc;
                       },
                       {kNoMemory});

  fault::run_countdown("deserialize",
                       [&] {
                         ko_deserializer_t *d = nullptr;
                         TRY(ko_deserializer_create(&d));
                         int rc = ko_deserializer_put(d, bytes.data(), bytes.size());
                         ko_variant_t *back = nullptr;
                         if (rc == 0) rc = ko_deserializer_get_next(d, &back);
                         ko_bool_t equal = 0;
                         if (rc == 0) rc = ko_variant_is_equal(back, variant, &equal);
                         if (rc == 0 && !equal) rc = kWrongResult;
                         ko_variant_release(back);
                         ko_deserializer_destroy(d);
                         return rc;
                         // A conversion that runs out of memory reports the reading's failure.
                       },
                       {kNoMemory, KO_ERROR_DESERIALIZE_FAILED});
  ko_variant_release(variant);
}

TEST_F(AllocFaults, FileLoggerCreateAndLog) {
  TempDir dir;
  fault::run_countdown("logger create",
                       [&] {
                         ko_logger_t *logger = nullptr;
                         TRY(ko_file_logger_create(dir.path().c_str(), "made", nullptr, &logger));
                         if (logger == nullptr) return kWrongResult;
                         ko_file_logger_release(logger);
                         return 0;
                       },
                       {kNoMemory, KO_ERROR_INTERNAL});

  // Logging answers success whatever became of the line; what matters is
  // that a refused allocation costs at most that line and the logger goes on.
  ko_logger_t *logger = nullptr;
  ASSERT_EQ(ko_file_logger_create(dir.path().c_str(), "kept", nullptr, &logger), 0);
  // Lines longer than what the formatter keeps on the stack.
  const std::string filler(600, 'x');
  int line = 0;
  fault::run_countdown(
      "log",
      [&] {
        ++line;
        TRY(ko_log(logger, KO_LOG_SEV_ERROR, "faults", __FILE__, __LINE__, __func__, "line %d %s",
                   line, filler.c_str()));
        return ko_wlog(logger, KO_LOG_SEV_ERROR, "faults", __FILE__, __LINE__, __func__,
                       L"wide line %d %s", line, filler.c_str());
      },
      {},
      [&] {
        ASSERT_EQ(ko_log(logger, KO_LOG_SEV_ERROR, "faults", __FILE__, __LINE__, __func__,
                         "check %d", line),
                  0);
      });

  // A filter made under faults, put on the logger for one line.
  fault::run_countdown(
      "log filter",
      [&] {
        ko_log_filter_t *filter = nullptr;
        TRY(ko_generic_log_filter_create("~noisy.*|faults.Error|net.Warning", &filter));
        int rc = ko_logger_add_filter(logger, filter);
        if (rc == 0) {
          rc = ko_log(logger, KO_LOG_SEV_ERROR, "faults", __FILE__, __LINE__, __func__, "filtered");
          ko_logger_remove_filter(logger);
        }
        filter->methods->destroy(filter);
        return rc;
      },
      {kNoMemory});
  ko_file_logger_release(logger);
  std::string text = read_file(dir.file("kept.log"));
  EXPECT_NE(text.find("check " + std::to_string(line)), std::string::npos);
}

// Sets a value too long for a string's inline storage and reads it back.
// The operations below run with the countdown armed: they make their own
// texts without the heap.
int set_then_get(ko_ds_t *ds, int round) {
  char value[80];
  std::snprintf(value, sizeof value, "value %d ................................................",
                round);
  TRY(ko_ds_set_str(ds, "Agent\\Section", "key", value, std::strlen(value)));
  ko_buffer_t *got = nullptr;
  TRY(ko_ds_get_str(ds, "Agent\\Section", "key", &got));
  const char *text = nullptr;
  size_t len = 0;
  int rc = ko_buffer_get_string(got, &text, &len);
  if (rc == 0 && (strnlen(text, len) != std::strlen(value) || std::strcmp(text, value) != 0))
    rc = kWrongResult;
  ko_buffer_release(got);
  return rc;
}

// The value is one of those set, stored whole.
void expect_stored_value(ko_ds_t *ds, const char *name) {
  ko_buffer_t *got = nullptr;
  ASSERT_EQ(ko_ds_get_str(ds, "Agent\\Section", "key", &got), 0) << name;
  const char *text = nullptr;
  size_t len = 0;
  ASSERT_EQ(ko_buffer_get_string(got, &text, &len), 0);
  EXPECT_EQ(std::string(text, strnlen(text, len)).rfind("value ", 0), 0u) << name << ": " << text;
  ko_buffer_release(got);
}

// The whole life of a database datastore under faults: open, create, set,
// get, release, close. Setting the path row answers its own code (804)
// whatever failed inside it.
TEST_F(AllocFaults, DatabaseDatastoreSetGet) {
  TempDir dir;
  const std::string file = dir.file("agent.db");
  int round = 0;
  auto with_datastore = [&](auto &&use) {
    ko_db_t *db = nullptr;
    TRY(ko_db_open(file.c_str(), KO_DB_MODE_READ_WRITE_CREATE, &db));
    ko_ds_t *ds = nullptr;
    int rc = ko_ds_database_create(db, "AGENT", &ds);
    if (rc == 0) rc = use(ds);
    if (ds != nullptr) ko_ds_database_release(ds);
    ko_db_close(db);
    return rc;
  };
  fault::run_countdown(
      "database datastore set/get",
      [&] { return with_datastore([&](ko_ds_t *ds) { return set_then_get(ds, ++round); }); },
      {kNoMemory, KO_ERROR_DS_DATABASE_FAILED},
      [&] {
        with_datastore([](ko_ds_t *ds) {
          expect_stored_value(ds, "database datastore");
          return 0;
        });
      });
}

TEST_F(AllocFaults, IniDatastoreSetGet) {
  TempDir dir;
  ko_ds_t *ds = nullptr;
  ASSERT_EQ(ko_ds_ini_open(dir.file("agent.ini").c_str(), 1, &ds), 0);
  int round = 0;
  fault::run_countdown(
      "ini datastore set/get",
      [&] {
        return set_then_get(ds, ++round);
        // A refused entry answers the datastore's write failure.
      },
      {kNoMemory, KO_ERROR_DS_WRITE_FAILED}, [&] { expect_stored_value(ds, "ini datastore"); });
  ko_ds_ini_release(ds);
}

TEST_F(AllocFaults, XmlDatastoreSetGet) {
  TempDir dir;
  ko_ds_t *ds = nullptr;
  ASSERT_EQ(ko_ds_xml_open(dir.file("config.xml").c_str(), &ds), 0);
  int round = 0;
  fault::run_countdown(
      "xml datastore set/get", [&] { return set_then_get(ds, ++round); }, {kNoMemory},
      [&] { expect_stored_value(ds, "xml datastore"); });
  ko_ds_database_release(ds);
}

TEST_F(AllocFaults, BusMessageBuilding) {
  fault::run_countdown(
      "message building",
      [] {
        ko_message_t *m = nullptr;
        TRY(ko_message_create(&m));
        ko_variant_t *payload = nullptr, *wire = nullptr;
        ko_message_t *back = nullptr;
        int rc = ko_variant_create_from_string("payload", 7, &payload);
        if (rc == 0) rc = ko_message_set_payload(m, payload);
        if (rc == 0) rc = ko_message_set_property(m, "origin", "faults");
        if (rc == 0) rc = ko_message_set_wqt_topic(m, "agent/events");
        ko_message_auth_info_t *info = nullptr;
        if (rc == 0) rc = ko_message_auth_info_create(&info);
        if (rc == 0)
          rc = ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_SUBJECT, "agent");
        if (rc == 0) rc = ko_message_set_auth_info(m, info);
        if (info != nullptr) ko_message_auth_info_release(info);
        if (rc == 0) rc = ko_message_as_variant(m, &wire);
        if (rc == 0) rc = ko_message_from_variant(wire, &back);
        const char *topic = nullptr;
        if (rc == 0) rc = ko_message_get_wqt_topic(back, &topic);
        if (rc == 0 && (topic == nullptr || std::strcmp(topic, "agent/events") != 0))
          rc = kWrongResult;
        ko_message_release(back);
        ko_variant_release(wire);
        ko_variant_release(payload);
        ko_message_release(m);
        return rc;
      },
      {kNoMemory});
}

// The boundary answers no memory (4) where it makes its own records, and its
// failure codes (1 inside, 17 at a signing call) where libcrypto failed.
const std::initializer_list<int> kCryptoFailures = {static_cast<int>(CR_NO_MEMORY),
                                                    static_cast<int>(CR_FAILURE),
                                                    static_cast<int>(CR_OPERATION_FAILED)};

// A loaded boundary with a keystore folder and one RSA key pair.
class CryptoFaults : public AllocFaults {
 protected:
  void SetUp() override {
    static const char pass[] = "0123456789abcdefghijklmnopqrstuv";
    static const char salt[] = "The salt of the keystore, 32 ch!";
    ASSERT_EQ(cr_LIB_set_keystore_secrets(pass, 32, salt, 32), CR_OK);
    settings_ = cr_get_default_resource_list();
    ASSERT_NE(settings_, nullptr);
    ASSERT_EQ(cr_LIB_set_keystore_path(settings_, dir_.path().c_str(), dir_.path().size()), CR_OK);
    ASSERT_EQ(cr_LIB_load(settings_, &lib_), CR_OK);
    ASSERT_EQ(cr_RKEY_asym_new(lib_, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub_, &priv_), CR_OK);
  }
  void TearDown() override {
    if (lib_ == nullptr) return;
    cr_RKEY_free(lib_, pub_);
    cr_RKEY_free(lib_, priv_);
    EXPECT_EQ(cr_LIB_unload(&lib_), CR_OK);
  }

  TempDir dir_;
  cr_resource_list_t *settings_ = nullptr;
  cr_lib_t *lib_ = nullptr;
  cr_rkey_t *pub_ = nullptr;
  cr_rkey_t *priv_ = nullptr;
};

TEST_F(CryptoFaults, KeystoreWriteAndRead) {
  fault::run_countdown(
      "keystore write/read",
      [&] {
        int rc = static_cast<int>(cr_RKEY_to_persist(lib_, priv_, "agent"));
        if (rc != 0) return rc;
        cr_rkey_t *back = nullptr;
        rc = static_cast<int>(cr_RKEY_from_persist(lib_, "agent", &back));
        if (rc == 0 && back == nullptr) rc = kWrongResult;
        if (back != nullptr) cr_RKEY_free(lib_, back);
        return rc;
      },
      kCryptoFailures,
      [&] {
        // Whatever a refused write did, the record on disk is whole.
        cr_rkey_t *back = nullptr;
        ASSERT_EQ(cr_RKEY_from_persist(lib_, "agent", &back), CR_OK);
        cr_RKEY_free(lib_, back);
      });
}

// Each run signs with a private key of its own, imported from the key's DER:
// OpenSSL keeps per-key state (RSA blinding values of random size) that
// lives as long as the key, so a shared key would let that state's size
// drift between runs.
TEST_F(CryptoFaults, SignAndVerify) {
  static const unsigned char data[] = "the bytes to sign";
  cr_rkey_t *dsa_pub = nullptr, *dsa_priv = nullptr;
  ASSERT_EQ(cr_RKEY_asym_new(lib_, CR_ASYM_DSA, 1024, CR_KEY_FORMAT_DER, &dsa_pub, &dsa_priv),
            CR_OK);
  struct Pair {
    const char *name;
    uint32_t asym;
    uint32_t bits;
    cr_rkey_t *priv, *pub;
  };
  for (const Pair &p : {Pair{"RSA signing", CR_ASYM_RSA, 2048, priv_, pub_},
                        Pair{"DSA signing", CR_ASYM_DSA, 1024, dsa_priv, dsa_pub}}) {
    cr_item_t *der = nullptr;
    ASSERT_EQ(cr_ITEM_new(&der), CR_OK);
    ASSERT_EQ(cr_RKEY_get_info(lib_, p.priv, CR_RKEY_INFO_VALUE, der), CR_OK);
    fault::run_countdown(
        p.name,
        [&] {
          cr_rkey_t *priv = nullptr;
          int rc = static_cast<int>(cr_RKEY_asym_import(lib_, der, p.asym, CR_KEY_PRIVATE, p.bits,
                                                        CR_KEY_FORMAT_DER, &priv));
          if (rc != 0) return rc;
          cr_sign_t *s = nullptr;
          rc = static_cast<int>(cr_SIGN_new(lib_, priv, CR_DIGEST_SHA256, &s));
          unsigned char sig[512];
          uint32_t sig_len = sizeof(sig);
          if (rc == 0)
            rc = static_cast<int>(cr_SIGN_sign_buffer(s, data, sizeof(data), sig, &sig_len));
          cr_SIGN_free(s);
          cr_RKEY_free(lib_, priv);
          if (rc != 0) return rc;
          cr_sign_t *v = nullptr;
          rc = static_cast<int>(cr_SIGN_new(lib_, p.pub, CR_DIGEST_SHA256, &v));
          if (rc != 0) return rc;
          uint32_t result = 2;
          rc =
              static_cast<int>(cr_SIGN_verify_buffer(v, data, sizeof(data), sig, sig_len, &result));
          cr_SIGN_free(v);
          // A signature made is one that verifies, and a verification that could
          // not run says so instead of answering a mismatch.
          if (rc == 0 && result != 0) rc = kWrongResult;
          return rc;
        },
        kCryptoFailures);
    cr_ITEM_free(der);
  }
  cr_RKEY_free(lib_, dsa_pub);
  cr_RKEY_free(lib_, dsa_priv);
}

}  // namespace
