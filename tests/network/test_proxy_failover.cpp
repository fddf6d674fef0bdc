// Transfers through proxy lists: failover past a dead proxy and past one
// that refuses its credentials, the order proxies are tried in, what the
// second proxy gets to see of the first one's credentials, and what the
// output holds after a failover.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ko/ko_proxy.h"
#include "net_test_support.h"

using nettest::Bodies;
using nettest::HttpServer;
using nettest::NetFixture;
using nettest::Outcome;
using nettest::pattern;
using nettest::Server;
using nettest::TempDir;
#if !defined(_WIN32)
using nettest::Squid;
using nettest::Tinyproxy;
#endif

namespace {

struct ProxySpec {
  int port;
  int type = KO_PROXY_TYPE_HTTP;
  const char *user = nullptr;
  const char *password = nullptr;
};

ko_proxy_list_t *make_list(const std::vector<ProxySpec> &specs, int last = 0) {
  ko_proxy_list_t *list = nullptr;
  EXPECT_EQ(KO_OK, ko_proxy_list_create(&list));
  for (const ProxySpec &s : specs) {
    ko_proxy_t *p = nullptr;
    EXPECT_EQ(KO_OK, ko_proxy_create(&p));
    ko_proxy_set_address(p, "127.0.0.1");
    ko_proxy_set_port(p, s.port);
    ko_proxy_set_protocol_type(p, s.type);
    if (s.user) ko_proxy_set_authentication(p, 1, s.user, s.password);
    EXPECT_EQ(KO_OK, ko_proxy_list_add_proxy(list, p));
    ko_proxy_release(p);
  }
  ko_proxy_list_set_last_proxy_index(list, last);
  return list;
}

int last_index(ko_proxy_list_t *list) {
  int index = -1;
  ko_proxy_list_get_last_proxy_index(list, &index);
  return index;
}

struct Proxies : NetFixture {
  TempDir dir;
  HttpServer origin{dir, "origin"};
  // Python servers answer requests in proxy form by their path, so each can
  // stand in for a forwarding proxy that logs every header it receives.
  HttpServer proxy_a{dir, "proxy_a"};
  HttpServer proxy_b{dir, "proxy_b"};
  std::vector<ko_proxy_list_t *> lists;

  ko_url_request_t *download(const std::string &path, ko_proxy_list_t *list, Bodies *bodies) {
    ko_url_request_t *r = request(origin.url(path));
    ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
    ko_url_request_set_io_callback(r, &bodies->streams);
    EXPECT_EQ(KO_OK, ko_url_request_set_proxy_info(r, list));
    return r;
  }
  // Sends the request on the loop and runs the loop until it ended.
  Outcome on_loop(ko_url_request_t *r) {
    Outcome out;
    send(r, &out);
    run(1);
    return out;
  }
  ko_proxy_list_t *list(const std::vector<ProxySpec> &specs, int last = 0) {
    lists.push_back(make_list(specs, last));
    return lists.back();
  }
  void TearDown() override {
    NetFixture::TearDown();
    for (ko_proxy_list_t *l : lists) ko_proxy_list_release(l);
  }
};

TEST_F(Proxies, AsyncFailoverPastADeadProxy) {
  ko_proxy_list_t *l = list({{nettest::dead_port()}, {proxy_a.port()}});
  Bodies bodies;
  ko_url_request_t *r = download("/bytes/30000", l, &bodies);
  const Outcome out = on_loop(r);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  EXPECT_EQ(200, out.code);
  EXPECT_TRUE(bodies.received() == pattern(0, 30000));
  EXPECT_EQ(1, last_index(l));
  EXPECT_NE(std::string::npos, proxy_a.log().find("/bytes/30000"));
}

#if !defined(_WIN32)  // tinyproxy and squid are started beside Linux programs only
TEST_F(Proxies, FailoverPastARefusingProxyCarriesNoCredentialsOn) {
  Tinyproxy guarded(dir, "alice", "right-password");
  ko_proxy_list_t *l =
      list({{guarded.port(), KO_PROXY_TYPE_HTTP, "alice", "wrong-password"}, {proxy_a.port()}});
  Bodies bodies;
  ko_url_request_t *r = download("/bytes/1000", l, &bodies);
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TRACE, 1);
  const Outcome out = on_loop(r);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  EXPECT_EQ(200, out.code);
  EXPECT_TRUE(bodies.received() == pattern(0, 1000));
  EXPECT_EQ(1, last_index(l));
  // The second proxy saw the request, and nothing of the first one's
  // credentials.
  std::string seen = proxy_a.log();
  EXPECT_NE(std::string::npos, seen.find("/bytes/1000"));
  EXPECT_EQ(std::string::npos, seen.find("Proxy-Authorization"));
  EXPECT_EQ(std::string::npos, seen.find("Basic "));
  // Neither the trace nor the log shows the credentials.
  for (const char *m : {"curl", "network"})
    for (const std::string &line : capture.lines(m)) {
      EXPECT_EQ(std::string::npos, line.find("wrong-password")) << line;
      EXPECT_EQ(std::string::npos, line.find("YWxpY2U6d3JvbmctcGFzc3dvcmQ")) << line;
    }
}

TEST_F(Proxies, RightCredentialsPassTheGuardedProxy) {
  Tinyproxy guarded(dir, "alice", "right-password");
  ko_proxy_list_t *l = list({{guarded.port(), KO_PROXY_TYPE_BOTH, "alice", "right-password"}});
  Bodies bodies;
  ko_url_request_t *r = download("/bytes/5000", l, &bodies);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
  EXPECT_TRUE(bodies.received() == pattern(0, 5000));
  // tinyproxy forwarded it; the origin never sees proxy credentials.
  EXPECT_NE(std::string::npos, origin.log().find("/bytes/5000"));
  EXPECT_EQ(std::string::npos, origin.log().find("Proxy-Authorization"));
}

TEST_F(Proxies, SyncAgentServerRequestTunnelsThroughTheNextProxy) {
  Tinyproxy open_proxy(dir);
  ko_proxy_list_t *l = list({{nettest::dead_port()}, {open_proxy.port()}});
  ko_url_request_t *r = request(origin.url("/echo"));
  Bodies bodies("agent-to-server payload");
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 0);
  ko_url_request_set_io_callback(r, &bodies.streams);
  ko_url_request_set_proxy_info(r, l);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
  EXPECT_EQ("agent-to-server payload", bodies.received());
  EXPECT_EQ(1, last_index(l));
}
#endif

TEST_F(Proxies, TheWalkStartsAtTheLastWorkingProxyAndWrapsRound) {
  // Last worked: index 1 (dead now); the walk goes on to index 0.
  ko_proxy_list_t *l = list({{proxy_a.port()}, {nettest::dead_port()}}, 1);
  Bodies bodies;
  ko_url_request_t *r = download("/bytes/10", l, &bodies);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
  EXPECT_EQ(0, last_index(l));

  // Last worked: index 1, alive: nothing goes through index 0.
  ko_proxy_list_t *l2 = list({{proxy_a.port()}, {proxy_b.port()}}, 1);
  Bodies bodies2;
  ko_url_request_t *r2 = download("/bytes/11", l2, &bodies2);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r2, nullptr));
  EXPECT_NE(std::string::npos, proxy_b.log().find("/bytes/11"));
  EXPECT_EQ(std::string::npos, proxy_a.log().find("/bytes/11"));
}

TEST_F(Proxies, EveryFittingProxyIsTriedOnceAndOtherProtocolsAreSkipped) {
  ko_proxy_list_t *dead = list({{nettest::dead_port()}, {nettest::dead_port()}});
  Bodies bodies;
  ko_url_request_t *r = download("/bytes/10", dead, &bodies);
  const Outcome out = on_loop(r);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_FAILED, out.status);
  int applied = 0;
  for (const std::string &line : capture.lines("network"))
    if (line.find("Setting proxy info") != std::string::npos) ++applied;
  EXPECT_EQ(2, applied);

  // A proxy of the other protocol is passed over.
  ko_proxy_list_t *mixed = list({{nettest::dead_port(), KO_PROXY_TYPE_FTP}, {proxy_a.port()}});
  Bodies bodies2;
  ko_url_request_t *r2 = download("/bytes/12", mixed, &bodies2);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r2, nullptr));
  EXPECT_EQ(1, last_index(mixed));
  EXPECT_NE(std::string::npos, proxy_a.log().find("/bytes/12"));
}

// The origin saw a direct request for the path: in its own form, without
// proxy credentials, and not by way of a proxy.
void expect_direct(const HttpServer &origin, const std::string &path) {
  const std::string seen = origin.log();
  EXPECT_NE(std::string::npos, seen.find("\"path\": \"" + path + "\"")) << seen;
  EXPECT_EQ(std::string::npos, seen.find("Proxy-Authorization")) << seen;
  EXPECT_EQ(std::string::npos, seen.find("Basic ")) << seen;
}

// An entry with port 0 names no proxy: its attempt goes direct.
TEST_F(Proxies, APortZeroEntryGoesDirect) {
  const struct {
    const char *name;
    bool async;
  } cases[] = {{"on the caller's thread", false}, {"on the loop", true}};
  int n = 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ko_proxy_list_t *l = list({{0}});
    const std::string path = "/bytes/" + std::to_string(n++);
    Bodies bodies;
    ko_url_request_t *r = download(path, l, &bodies);
    EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED,
              c.async ? on_loop(r).status : ko_url_request_sync_send(r, nullptr));
    EXPECT_TRUE(bodies.received() == pattern(0, n - 1));
    EXPECT_EQ(0, last_index(l));
    expect_direct(origin, path);
  }
  EXPECT_FALSE(capture.contains("port:0"));
}

// After a failed proxy with credentials the port-0 entry goes direct, and
// nothing of the first proxy's options or credentials goes with it.
TEST_F(Proxies, FailoverToAPortZeroEntryGoesDirectWithoutTheCredentials) {
  ko_proxy_list_t *l =
      list({{nettest::dead_port(), KO_PROXY_TYPE_HTTP, "alice", "secret-password"}, {0}});
  Bodies bodies;
  ko_url_request_t *r = download("/bytes/40", l, &bodies);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
  EXPECT_TRUE(bodies.received() == pattern(0, 40));
  EXPECT_EQ(1, last_index(l));
  expect_direct(origin, "/bytes/40");
}

#if !defined(_WIN32)  // tinyproxy is started beside Linux programs only
TEST_F(Proxies, FailoverPastARefusingProxyToAPortZeroEntryGoesDirect) {
  Tinyproxy guarded(dir, "alice", "right-password");
  ko_proxy_list_t *l = list({{guarded.port(), KO_PROXY_TYPE_HTTP, "alice", "wrong-password"}, {0}});
  Bodies bodies;
  ko_url_request_t *r = download("/bytes/2000", l, &bodies);
  const Outcome out = on_loop(r);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  EXPECT_EQ(200, out.code);
  EXPECT_TRUE(bodies.received() == pattern(0, 2000));
  EXPECT_EQ(1, last_index(l));
  expect_direct(origin, "/bytes/2000");
}
#endif

TEST_F(Proxies, ANotFoundAnswerIsNotAReasonToFailOver) {
  ko_proxy_list_t *l = list({{proxy_a.port()}, {proxy_b.port()}});
  Bodies bodies;
  ko_url_request_t *r = download("/status/404", l, &bodies);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_FAILED, ko_url_request_sync_send(r, nullptr));
  EXPECT_EQ("", proxy_b.log());
}

TEST_F(Proxies, ConnectionInfoNamesTheProxyLastUsed) {
  ko_proxy_list_t *l = list({{nettest::dead_port()}, {proxy_a.port()}}, 1);
  ko_url_request_t *r = request(origin.url("/x"));
  ko_url_request_set_proxy_info(r, l);
  ko_url_connection_info_t *info = nullptr;
  ASSERT_EQ(KO_OK, ko_url_request_get_connection_info(r, &info));
  EXPECT_EQ(origin.port(), info->port);
  ASSERT_NE(nullptr, info->proxy_list);
  ko_proxy_t *p = nullptr;
  ASSERT_EQ(KO_OK, ko_proxy_list_get_proxy(info->proxy_list, 0, &p));
  int port = 0;
  ko_proxy_get_port(p, &port);
  EXPECT_EQ(proxy_a.port(), port);
  ko_proxy_release(p);
  ko_url_request_release_connection_info(info);
}

#if !defined(_WIN32)  // tinyproxy and squid are started beside Linux programs only
TEST_F(Proxies, FtpGoesThroughFtpProxiesOnly) {
  std::string file = dir.file("data.bin", pattern(0, 120000));
  Server ftp({"/usr/bin/python3", std::string(KO_NET_TEST_SERVERS) + "/ftp_server.py", "--root",
              dir.path()});
  Squid squid(dir);
  ko_url_auth_info_t auth = {nullptr, "tester", "secret", 0};
  // An http-only proxy is passed over, a dead ftp proxy failed over.
  ko_proxy_list_t *l = list({{proxy_a.port(), KO_PROXY_TYPE_HTTP},
                             {nettest::dead_port(), KO_PROXY_TYPE_FTP},
                             {squid.port(), KO_PROXY_TYPE_BOTH}});
  ko_url_request_t *r = request(ftp.url("/data.bin", "ftp"));
  Bodies bodies;
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(r, &bodies.streams);
  ko_url_request_set_url_auth_info(r, &auth);
  ko_url_request_set_proxy_info(r, l);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
  EXPECT_TRUE(bodies.received() == pattern(0, 120000));
  EXPECT_EQ(2, last_index(l));
  EXPECT_EQ("", proxy_a.log());

  // The same on the loop, starting at the proxy that worked.
  ko_url_request_t *again = request(ftp.url("/data.bin", "ftp"));
  Bodies body2;
  ko_url_request_set_option(again, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(again, &body2.streams);
  ko_url_request_set_url_auth_info(again, &auth);
  ko_url_request_set_proxy_info(again, l);
  const Outcome out = on_loop(again);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  EXPECT_TRUE(body2.received() == pattern(0, 120000));
}
#endif

TEST_F(Proxies, AgentServerRequestsTunnelAndDownloadsDoNot) {
  ko_proxy_list_t *l = list({{proxy_a.port()}});
  Bodies bodies;
  ko_url_request_t *get = download("/bytes/10", l, &bodies);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(get, nullptr));
  EXPECT_NE(std::string::npos, proxy_a.log().find("\"path\": \"" + origin.url("/bytes/10")));

  ko_url_request_t *post = request(origin.url("/echo"));
  Bodies body("x");
  ko_url_request_set_option(post, KO_URL_REQUEST_OPTION_TYPE, 0);
  ko_url_request_set_io_callback(post, &body.streams);
  ko_url_request_set_proxy_info(post, l);
  // The stand-in proxy refuses tunnels.
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_FAILED, ko_url_request_sync_send(post, nullptr));
  EXPECT_NE(std::string::npos, proxy_a.log().find("\"method\": \"CONNECT\""));
}

// An output of the caller's own kind: it writes and seeks, nothing else.
struct OwnOutput {
  ko_stream_t base;
  std::string bytes;
  size_t position = 0;
};

int own_write(ko_stream_t *s, const void *data, size_t length, size_t *count) {
  auto *o = reinterpret_cast<OwnOutput *>(s);
  if (o->position + length > o->bytes.size()) o->bytes.resize(o->position + length);
  o->bytes.replace(o->position, length, static_cast<const char *>(data), length);
  o->position += length;
  *count = length;
  return KO_OK;
}

int own_seek(ko_stream_t *s, int64_t offset, int whence) {
  auto *o = reinterpret_cast<OwnOutput *>(s);
  if (whence != KO_STREAM_SEEK_SET || offset < 0 || static_cast<size_t>(offset) > o->bytes.size())
    return KO_ERROR_BAD_ARGUMENT;
  o->position = static_cast<size_t>(offset);
  return KO_OK;
}

const ko_stream_methods_t own_methods = {nullptr, own_write, own_seek, nullptr, nullptr};

// The output of one transfer, of one of the kinds a caller may hand over.
struct Output {
  enum Kind { memory, file, own };
  Kind kind;
  std::string path;
  ko_stream_t *stream = nullptr;
  OwnOutput mine;
  ko_url_request_streams_t streams{};

  Output(Kind k, const TempDir &dir, const std::string &name) : kind(k) {
    mine.base.methods = &own_methods;
    if (kind == memory) {
      EXPECT_EQ(KO_OK, ko_memory_stream_create(nullptr, 0, &stream));
    }
    if (kind == file) {
      path = dir.path() + "/" + name;
      EXPECT_EQ(KO_OK, ko_file_stream_create(path.c_str(), "w+b", &stream));
    }
    streams.output = kind == own ? &mine.base : stream;
  }
  ~Output() {
    if (stream) ko_stream_release(stream);
  }
  // What the output holds once the transfer is over.
  std::string contents() {
    if (kind == own) return mine.bytes;
    if (kind == memory) {
      const void *data = nullptr;
      size_t n = 0;
      ko_memory_stream_get_data(stream, &data, &n);
      return std::string(static_cast<const char *>(data), n);
    }
    ko_stream_release(stream);  // closes the file
    stream = nullptr;
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

const char *kind_name(Output::Kind k) {
  return k == Output::memory ? "memory" : k == Output::file ? "file" : "own kind";
}

// A first proxy whose gateway failed answers 504 with a long page (whole,
// or cut short by a closed connection); the next proxy's route gives a
// shorter body. The output holds exactly that body.
TEST_F(Proxies, AfterAFailoverTheOutputHoldsOnlyTheAnsweringBody) {
  const int page = 100000;
  HttpServer gateway(dir, "gateway", {"--answer-all", "504", "--page-size", std::to_string(page)});
  HttpServer cut(
      dir, "cut_gateway",
      {"--answer-all", "504", "--page-size", std::to_string(page), "--page-sent", "60000"});
#if !defined(_WIN32)
  Tinyproxy route(dir);
  const int route_port = route.port();
#else
  const int route_port = proxy_a.port();  // the stand-in forwarding proxy
#endif
  const struct {
    const char *name;
    bool async;
    const HttpServer *first;
    std::vector<Output::Kind> kinds;
  } cases[] = {
      // The page's status is known before its body: nothing of it is written.
      {"synchronous, whole page", false, &gateway, {Output::memory, Output::file, Output::own}},
      {"synchronous, page cut short", false, &cut, {Output::memory, Output::file, Output::own}},
      // On the loop a 504 fails over only when the transfer fails too: the
      // page was written by then, and the utility library's kinds are cut.
      {"on the loop, page cut short", true, &cut, {Output::memory, Output::file}},
  };
  int n = 0;
  for (const auto &c : cases) {
    for (Output::Kind kind : c.kinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind_name(kind));
      ko_proxy_list_t *l = list({{c.first->port()}, {route_port}});
      const size_t size = 1000 + n;
      Output out(kind, dir, "out" + std::to_string(n++));
      ko_url_request_t *r = request(origin.url("/bytes/" + std::to_string(size)));
      ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
      ko_url_request_set_io_callback(r, &out.streams);
      ko_url_request_set_proxy_info(r, l);
      int status = c.async ? on_loop(r).status : ko_url_request_sync_send(r, nullptr);
      EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, status);
      EXPECT_EQ(1, last_index(l));
      const std::string got = out.contents();
      EXPECT_EQ(size, got.size());
      EXPECT_TRUE(got == pattern(0, size));
    }
  }
  EXPECT_NE(std::string::npos, gateway.log().find("/bytes/"));
  EXPECT_NE(std::string::npos, cut.log().find("/bytes/"));

  // On the loop a whole 504 page is the transfer's answer: no failover, and
  // the page is the output.
  ko_proxy_list_t *l = list({{gateway.port()}, {route_port}});
  Bodies bodies;
  ko_url_request_t *r = download("/bytes/10", l, &bodies);
  const Outcome out = on_loop(r);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  EXPECT_EQ(504, out.code);
  EXPECT_TRUE(bodies.received() == std::string(page, 'E'));
}

}  // namespace
