// The first request of a process: its own program, so that no other test's
// requests have advanced the process-wide correlation counter before it.
#include <cstdio>
#include <string>

#include "core/msgbus/ko_message_internal.h"
#include "msgbus/bus_fixture.h"

namespace kotest {
namespace {

using RequestTest = BusTest;

TEST_F(RequestTest, FirstRequestCarriesCorrelationIdOneAndItsReplyName) {
  std::string source;
  uint32_t correlation = 0;
  Server server(bus_, "svc.first", [&](ko_message_t *request, ko_msgbus_client_request_t *cr) {
    source = request->source_name != nullptr ? request->source_name : "";
    correlation = request->header.correlation_id;
    post(cr, 0);
  });
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.first");
  Message m = new_message();
  ko_message_t *reply = nullptr;
  EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), KO_OK);
  ko_message_release(reply);
  char expected[64];
  std::snprintf(expected, sizeof expected, "ko.internal.request.%08X.1",
                static_cast<unsigned>(current_process_id()));
  EXPECT_EQ(source, expected);
  EXPECT_EQ(correlation, 1u);
  ko_msgbus_endpoint_release(ep);
}

}  // namespace
}  // namespace kotest
