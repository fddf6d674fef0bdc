// The keystore secrets file: "<passphrase>\n<salt>", 32 characters each,
// with at most one line end after the salt.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "utils/common/ko_secrets_file.h"

namespace {

// Both texts are exactly 32 characters long, and the table below builds its rows by adding to or
// cutting from them.
const std::string kPass = "passphrase-of-the-deployment-001";
const std::string kSalt = "salt-of-the-deployment-000000001";

TEST(SecretsFile, ReadsThePairAndRefusesEveryOtherShape) {
  // Stops at once if the pair no longer has the required length, because the accepted rows would
  // then fail for the wrong reason.
  ASSERT_EQ(kPass.size(), ko::kKeystoreSecretLength);
  ASSERT_EQ(kSalt.size(), ko::kKeystoreSecretLength);
  struct Case {
    const char *name;
    std::string text;
    bool ok;
  } cases[] = {
      {"no line end after the salt", kPass + "\n" + kSalt, true},
      {"a line end after the salt", kPass + "\n" + kSalt + "\n", true},
      {"Windows line ends", kPass + "\r\n" + kSalt + "\r\n", true},
      {"empty", "", false},
      {"passphrase only", kPass + "\n", false},
      {"salt cut short", kPass + "\n" + kSalt.substr(1), false},
      {"passphrase too long", kPass + "x\n" + kSalt, false},
      {"no line end between", kPass + kSalt, false},
      {"a third line", kPass + "\n" + kSalt + "\nmore", false},
      {"two line ends after the salt", kPass + "\n" + kSalt + "\n\n", false},
  };
  kotest::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("secrets");
    // The stream is a temporary, so the file is flushed and closed before the read below. Binary
    // mode keeps "\r\n" as written, and truncation matters because the rows share one path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    char pass[ko::kKeystoreSecretLength];
    char salt[ko::kKeystoreSecretLength];
    // Filled with 'x' so that a refused row passes only if the reader itself clears both arrays.
    std::memset(pass, 'x', sizeof pass);
    std::memset(salt, 'x', sizeof salt);
    EXPECT_EQ(ko::read_keystore_secrets_file(path.c_str(), pass, salt), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(pass, sizeof pass), kPass);
      EXPECT_EQ(std::string(salt, sizeof salt), kSalt);
    } else {
      // A refusal must leave no half result: in the "salt cut short" row the passphrase line is
      // well formed, yet both arrays have to come back zeroed.
      EXPECT_EQ(std::string(pass, sizeof pass), std::string(sizeof pass, '\0'));
      EXPECT_EQ(std::string(salt, sizeof salt), std::string(sizeof salt, '\0'));
    }
  }
  char pass[ko::kKeystoreSecretLength];
  char salt[ko::kKeystoreSecretLength];
  EXPECT_FALSE(ko::read_keystore_secrets_file(dir.file("missing").c_str(), pass, salt));
  EXPECT_FALSE(ko::read_keystore_secrets_file(nullptr, pass, salt));
}

}  // namespace
