// FTP transfers against pyftpdlib, and file URLs read from the local file
// system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/network/ko_network_internal.h"
#include "net_test_support.h"

using nettest::Bodies;
using nettest::NetFixture;
using nettest::Outcome;
using nettest::pattern;
using nettest::Server;
using nettest::TempDir;

namespace {

// Checks transfers that do not use HTTP: FTP downloads from a local server process, and file URLs
// copied from disk. The fixture's members are built in the order folder, data file, server,
// because the later two use the folder. Tests create a request, attach memory streams where the
// bytes matter, and then either send it synchronously or queue it with send() and let run() drive
// the loop until the expected number of final callbacks has come.
struct Ftp : NetFixture {
  TempDir dir;
  std::string file = dir.file("data.bin", pattern(0, 250000));
  Server server{{"/usr/bin/python3", std::string(KO_NET_TEST_SERVERS) + "/ftp_server.py", "--root",
                 nettest::host_path(dir.path())}};
  ko_url_auth_info_t auth = {nullptr, "tester", "secret", 0};
};

TEST_F(Ftp, DownloadsSynchronouslyAndOnTheLoop) {
  ko_url_request_t *sync = request(server.url("/data.bin", "ftp"));
  Bodies sync_body;
  ko_url_request_set_option(sync, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(sync, &sync_body.streams);
  ko_url_request_set_url_auth_info(sync, &auth);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(sync, nullptr));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 250000 bytes twice.
  EXPECT_TRUE(sync_body.received() == pattern(0, 250000));

  ko_url_request_t *async = request(server.url("/data.bin", "ftp"));
  Bodies async_body;
  ko_url_request_set_option(async, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(async, &async_body.streams);
  ko_url_request_set_url_auth_info(async, &auth);
  Outcome out;
  send(async, &out);
  // Queued beside the download before the loop runs, so a failing transfer and a good one share
  // the loop; run(2) waits for both.
  ko_url_request_t *missing = request(server.url("/missing.bin", "ftp"));
  ko_url_request_set_option(missing, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_url_auth_info(missing, &auth);
  Outcome gone;
  send(missing, &gone);
  run(2);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  EXPECT_TRUE(async_body.received() == pattern(0, 250000));
  // An FTP error reply makes the status a failure and still hands over the reply code. HTTP
  // differs on the loop: there a 404 counts as a completed transfer.
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_FAILED, gone.status);
  EXPECT_EQ(550, gone.code);
}

// A server whose answer to the passive-mode request is there before the
// client asks (and that took its time before): libcurl takes the answer in
// the same step that sends the request, sets the data connection up and
// then leaves the transfer with neither a socket to watch nor a wake-up of
// its own, where it would wait for its three-minute time-out (under load
// the Windows build met it with a real server). The transfer on the loop
// must still go on to its end.
struct FtpEarlyReply : NetFixture {
  Server server{{"/usr/bin/python3", std::string(KO_NET_TEST_SERVERS) + "/ftp_early_reply.py"}};
};

TEST_F(FtpEarlyReply, ATransferLeftWithoutSocketOrTimerStillEnds) {
  ko_url_request_t *r = request(server.url("/five.txt", "ftp"));
  Bodies body;
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(r, &body.streams);
  Outcome out;
  send(r, &out);
  // The default watchdog of 30 seconds is far shorter than the three-minute time-out, so a
  // transfer left waiting fails the test instead of ending late.
  run(1);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  EXPECT_EQ("hello", body.received());
}

TEST_F(Ftp, TheFtpPasswordNeverReachesTheTrace) {
  ko_url_request_t *r = request(server.url("/data.bin", "ftp"));
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TRACE, 1);
  ko_url_request_set_url_auth_info(r, &auth);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
  // Guards against an empty trace, which would pass the password check without proving anything:
  // the user name has to show up in the same lines.
  bool saw_user = false;
  for (const std::string &line : capture.lines("curl")) {
    EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    if (line.find("USER tester") != std::string::npos) saw_user = true;
  }
  EXPECT_TRUE(saw_user);
}

// Percent escapes are decoded (a%20b becomes "a b"), backslashes turn into slashes, and only an
// empty host or localhost passes among the hosts tried. A cut-off escape such as %2 and an encoded
// zero byte are bad URLs, while nothing at all after the two slashes is a bad argument. The slash
// before a drive letter is dropped on Windows and kept elsewhere.
TEST(LocalFileUrl, PathsAreParsedAsUrls) {
  struct Case {
    const char *url;
    int rc;
    const char *path;
  } cases[] = {
    {"file:///tmp/a%20b.txt", KO_OK, "/tmp/a b.txt"},
    {"file://localhost/etc/hosts", KO_OK, "/etc/hosts"},
    {"FILE:///x\\y\\z", KO_OK, "/x/y/z"},
    {"file:/plain/path", KO_OK, "/plain/path"},
    {"file://C:\\dir\\f.txt", KO_OK, "C:/dir/f.txt"},
    {"file://otherhost/etc/hosts", KO_ERROR_NETWORK_BAD_URL, nullptr},
    {"file:///bad%2", KO_ERROR_NETWORK_BAD_URL, nullptr},
    {"file:///nul%00byte", KO_ERROR_NETWORK_BAD_URL, nullptr},
    {"file://", KO_ERROR_BAD_ARGUMENT, nullptr},
#if defined(_WIN32)
    {"file:///C:/dir/f.txt", KO_OK, "C:/dir/f.txt"},
    {"file:///d:\\a%20b\\f.txt", KO_OK, "d:/a b/f.txt"},
    {"file:////server/share/f.txt", KO_OK, "//server/share/f.txt"},
#else
    {"file:///C:/dir/f.txt", KO_OK, "/C:/dir/f.txt"},
#endif
  };
  for (const Case &c : cases) {
    std::string path;
    EXPECT_EQ(c.rc, ko_local_url_path(c.url, &path)) << c.url;
    // What a refused URL leaves in the output is not part of the contract checked here.
    if (c.path) {
      EXPECT_EQ(c.path, path) << c.url;
    }
  }
}

struct Files : NetFixture {
  TempDir dir;
};

// One object serves both callbacks: send() takes it as an Outcome, and count_reads casts the same
// user data back to Reads, so Outcome has to stay the base at the start of the object.
struct Reads : Outcome {
  std::vector<double> downloaded;
  ko_url_request_t *request = nullptr;
  bool cancel = false;
};

int count_reads(void *data, double total, double downloaded, double, double) {
  auto *r = static_cast<Reads *>(data);
  r->downloaded.push_back(downloaded);
  EXPECT_EQ(2500.0, total);
  // The size is tested after the push, so 1 means the first report. The callback still returns 0;
  // it is the cancel call that ends the copy.
  if (r->cancel && r->downloaded.size() == 1) ko_url_request_cancel(r->request);
  return 0;
}

TEST_F(Files, AsyncCopyReportsRunningTotals) {
  std::string path = dir.file("f b.bin", pattern(0, 2500));
  // The space in the file's name is written as %20 in the URL, so the copy works only if the path
  // is decoded before the open.
  ko_url_request_t *r = request("file://" + dir.path() + "/f%20b.bin");
  Bodies bodies;
  ko_url_request_set_io_callback(r, &bodies.streams);
  ko_url_request_set_progress_callback(r, count_reads);
  Reads reads;
  send(r, &reads);
  run(1);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, reads.status);
  EXPECT_EQ(0, reads.code);
  // The file is read in pieces of 1024 bytes and each report is a running total: 1024, 2048, then
  // the last 452 bytes make 2500.
  EXPECT_EQ((std::vector<double>{1024, 2048, 2500}), reads.downloaded);
  EXPECT_TRUE(bodies.received() == pattern(0, 2500));
}

TEST_F(Files, CancelEndsTheCopyAfterTheCurrentRead) {
  dir.file("f.bin", pattern(0, 2500));
  ko_url_request_t *r = request("file://" + dir.path() + "/f.bin");
  Bodies bodies;
  ko_url_request_set_io_callback(r, &bodies.streams);
  ko_url_request_set_progress_callback(r, count_reads);
  Reads reads;
  reads.request = r;
  reads.cancel = true;
  send(r, &reads);
  run(1);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_ABORTED, reads.status);
  // The piece reported when the cancel came is still in the output; the other 1476 bytes are not
  // read into it.
  EXPECT_EQ(1024u, bodies.received().size());
}

TEST_F(Files, MissingAndEmptyFiles) {
  ko_url_request_t *missing = request("file://" + dir.path() + "/none");
  Outcome gone;
  send(missing, &gone);
  dir.file("empty", "");
  ko_url_request_t *empty = request("file://" + dir.path() + "/empty");
  Bodies bodies;
  ko_url_request_set_io_callback(empty, &bodies.streams);
  Outcome nothing;
  send(empty, &nothing);
  run(2);
  EXPECT_EQ(KO_ERROR_NETWORK_FILE_OPEN_FAILED, gone.status);
  // An empty file is a success with no bytes, not an open failure.
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, nothing.status);
  EXPECT_EQ("", bodies.received());
}

TEST_F(Files, SyncCopy) {
  dir.file("s.bin", pattern(0, 5000));
  ko_url_request_t *r = request("file://" + dir.path() + "/s.bin");
  Bodies bodies;
  ko_url_request_set_io_callback(r, &bodies.streams);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
  EXPECT_TRUE(bodies.received() == pattern(0, 5000));
#if defined(_WIN32)
  // file:/// before the drive letter, with the path's own '\' separators.
  ko_url_request_t *drive = request("file:///" + dir.path() + "\\s.bin");
  Bodies drive_bodies;
  ko_url_request_set_io_callback(drive, &drive_bodies.streams);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(drive, nullptr));
  EXPECT_TRUE(drive_bodies.received() == pattern(0, 5000));
#endif
  ko_url_request_t *missing = request("file://" + dir.path() + "/none");
  // The synchronous send folds the cause into the general failure; on the loop the same missing
  // file gives the more precise open error.
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_FAILED, ko_url_request_sync_send(missing, nullptr));
  char *out = nullptr;
  EXPECT_EQ(KO_ERROR_NOT_SUPPORTED, ko_url_request_get_encoded_payload(r, "x", &out));
}

TEST_F(Files, StoppedHandlerRefusesSubmissions) {
  dir.file("s.bin", "abc");
  ko_url_request_t *r = request("file://" + dir.path() + "/s.bin");
  ko_url_request_handler_t *local = nullptr;
  ASSERT_EQ(KO_OK, ko_net_client_service_get_rh(service, KO_URL_PROTOCOL_FILE, &local));
  ASSERT_EQ(KO_OK, ko_url_request_handler_stop(local));
  Outcome out;
  // Calls the API itself, since send() returns nothing and the refusal code is what counts. A
  // refused submission is reported by that code alone, so the final callback must not run.
  EXPECT_EQ(KO_ERROR_NETWORK_HANDLER_NOT_STARTED,
            ko_url_request_send(r, NetFixture::on_final, &out));
  EXPECT_EQ(0, out.calls);
  // Puts the handler back into its started state before the fixture tears the service down.
  ko_url_request_handler_start(local);
}

}  // namespace
