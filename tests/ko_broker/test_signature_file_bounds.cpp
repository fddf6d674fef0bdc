// A signature file that an ordinary user puts beside a program of theirs
// may repeat what a real one holds once: here its one signer record, some
// 2,400 times (each naming the file's one certificate), as many as the
// bus reads of a signature file. The user connects to a root broker from
// that program (under a fresh link each time, so that no failure
// remembered refuses it unread) every 0.2 s, while fresh root clients ask
// a root server: their requests take about as long as when nobody
// connects. The accounts are made for the test and removed after it;
// without root the test is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "ko_broker/process_harness.h"
#include "ko_broker/unprivileged_harness.h"
#include "support/pki_util.h"
#include "support/temp_dir.h"

namespace {

using namespace kobroker;

using SignatureFileBounds = UnprivilegedPeers;

// The genuine signature file of the test peer, its signer record repeated
// as often as fits in what the bus reads of a signature file; in *records
// how many there are.
std::string many_signers(int *records) {
  const std::string genuine = kotest::read_file(
      std::filesystem::path(KO_PEER_PATH).parent_path().string() + "/ko_msgbus_auth.sig");
  std::string pem;
  for (*records = 2433; *records > 1; *records -= *records / 50 + 1) {
    pem = pki::reshaped(genuine, {.signers = *records, .bare = true});
    if (!pem.empty() && pem.size() <= kKoMsgbusMaxSignatureFile) return pem;
  }
  return "";
}

TEST_F(SignatureFileBounds, ManySignerRecordsOfAUsersFileLeaveRootsRequestsAtTheirPace) {
  const Account &user = g_setting->first;
  auto broker = start_broker(tree(), {"--log", "*.Warning|msgbus.Debug"});
  auto server = start_server(nullptr, "test.verify");
  long long ms = 0;
  ASSERT_EQ(root_request("first", &ms), "status 0 first");
  constexpr int kRequests = 8;
  // Fresh root clients ask the server count times: how many were served,
  // each one's time in *times.
  const auto requests = [&](const std::string &what, std::vector<long long> *times, int count = 1) {
    int served = 0;
    for (int i = 0; i < count; ++i) {
      const std::string echo = what + "-" + std::to_string(i);
      served += root_request(echo, &ms) == "status 0 " + echo ? 1 : 0;
      times->push_back(ms);
    }
    return served;
  };
  std::vector<long long> idle_ms;
  EXPECT_EQ(requests("idle", &idle_ms, kRequests), kRequests);

  int records = 0;
  const std::string signature = many_signers(&records);
  ASSERT_FALSE(signature.empty()) << "the signature file with many signer records";
  const std::string own = own_folder(user, "signers");
  own_program(user, own + "/program");
  std::ofstream(own + "/ko_msgbus_auth.sig", std::ios::binary) << signature;
  ASSERT_EQ(chown((own + "/ko_msgbus_auth.sig").c_str(), user.uid, user.gid), 0);
  // A connection every 0.2 s, each from a fresh link, whether or not the
  // one before has been refused yet. $1 the user's folder, $2 the broker's
  // socket.
  const std::string script =
      "while [ ! -e \"$1/stop\" ]; do ln -f \"$1/program\" \"$1/peer\" || exit 3; "
      "echo dialing; \"$1/peer\" dial \"$2\" & sleep 0.2; done";
  auto attack = run_program_as(user, {"/bin/sh", "-c", script, "sh", own, tree().broker_pipe()});
  // The broker has refused the user's program: the load is on.
  ASSERT_TRUE(attack->wait_containing("dialed closed", 120000ms)) << "the user's program dialed";
  const auto loaded_from = std::chrono::steady_clock::now();
  const int dialing_before = attack->count("dialing");
  // Requests for some seconds.
  std::vector<long long> loaded_ms;
  int served = 0;
  while (loaded_ms.size() < 5 || ms_since(loaded_from) < 4000)
    served += requests("loaded" + std::to_string(loaded_ms.size()), &loaded_ms);
  const int dialing = attack->count("dialing") - dialing_before;
  const long long loaded_for = ms_since(loaded_from);
  std::ofstream(own + "/stop").put('\n');
  EXPECT_EQ(attack->wait_exit(120000ms), 0) << "the user's loop ended";
  // Every connection of the user's ends, refused.
  EXPECT_TRUE(eventually(
      [&] { return attack->count_containing("dialed ") == attack->count("dialing"); }, 180000ms))
      << attack->count_containing("dialed ") << " of " << attack->count("dialing") << " ended";
  const int refused = attack->count("dialed closed");

  const long long idle = std::max<long long>(median(idle_ms), 1);
  std::printf(
      "[ figures  ] root's fresh clients while another user connects every 0.2 s with a "
      "%zu-byte signature file of %d signer records (%d connections begun in %lld ms, %d of "
      "%d in all refused): served "
      "%d of %zu, median %lld ms, slowest %lld ms; idle, median %lld ms, slowest %lld ms; the "
      "broker refused %d of the user's connections at once, from its memory of failures\n",
      signature.size(), records, dialing, loaded_for, refused, attack->count("dialing"), served,
      loaded_ms.size(), median(loaded_ms), *std::max_element(loaded_ms.begin(), loaded_ms.end()),
      median(idle_ms), *std::max_element(idle_ms.begin(), idle_ms.end()),
      broker->count_containing("refused at once"));
  EXPECT_EQ(served, static_cast<int>(loaded_ms.size()));
  EXPECT_GT(dialing, 0) << "the user's program connected meanwhile";
  EXPECT_EQ(refused, attack->count("dialing")) << "every connection of the user's was refused";
  EXPECT_LE(median(loaded_ms), 10 * idle) << "root's requests while the user connects";
}

}  // namespace
