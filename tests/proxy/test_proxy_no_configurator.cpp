// The effective proxy configuration from a context without configurator:
// there is no policy database to read. The policy database handle is kept
// for the process, so this program has none from earlier calls.
#include <gtest/gtest.h>

#include "ko/ko_context.h"
#include "ko/ko_proxy.h"

namespace {

TEST(EffectiveProxyConfigWithoutConfigurator, AnswersTheReadsFailure) {
  void *context = nullptr;
  ASSERT_EQ(ko_context_create(&context), KO_OK);
  ko_proxy_config_t *config = nullptr;
  EXPECT_EQ(ko_proxy_get_config(context, &config), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(config, nullptr);
  ko_context_release(context);
}

}  // namespace
