// Without the crypto library in the agent's runtime SDK folder every
// provider operation answers 705, and the next one tries again.
#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "core/msgbus/ko_msgbus_crypto_provider.h"

TEST(CryptoProviderWithoutLibrary, AnswersNoFunction) {
  kauth::AgentTree tree("/nonexistent/rsdk");
  ko_msgbus_crypto_provider_t *p = nullptr;
  ASSERT_EQ(ko_msgbus_agent_crypto_provider_create(&p), KO_OK);
  unsigned char md[32];
  void *crypto = nullptr;
  EXPECT_EQ(p->ops->get(p, &crypto), KO_ERROR_DISPATCHER_NO_FUNCTION);
  EXPECT_EQ(crypto, nullptr);
  EXPECT_EQ(p->ops->digest(p, "abc", 3, md), KO_ERROR_DISPATCHER_NO_FUNCTION);
  EXPECT_EQ(p->ops->hex_decode(p, "00", 2, md, 32), KO_ERROR_DISPATCHER_NO_FUNCTION);
  char hash[64];
  EXPECT_EQ(p->ops->get_agent_key_hash_encoded(p, hash), KO_ERROR_DISPATCHER_NO_FUNCTION);
  EXPECT_EQ(p->owns_crypto, 0);
  EXPECT_EQ(p->ops->release(p), KO_OK);
}
