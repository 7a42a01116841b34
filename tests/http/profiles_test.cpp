#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/state.hpp"
#include "core/test_hooks.hpp"
#include "http/handles.hpp"
#include "http/request.hpp"
#include "standins/recorder.hpp"
#include "support/library.hpp"
#include "support/loopback.hpp"

namespace {

using quorvel::http_handle;

// As the test build is: an endpoint on loopback keeps loopback open to
// the downloader.
struct endpoint_on_loopback {
  endpoint_on_loopback() { quorvel::aim_openstreetcam_api("http://127.0.0.1:9"); }
  ~endpoint_on_loopback() { quorvel::aim_openstreetcam_api(""); }
};

class Profiles : public testing::Test {
 protected:
  void SetUp() override { support::init_library(); }
  endpoint_on_loopback aimed;

  std::string token = "token-123";

  // One GET on the handle; returns the request as the stand-in saw it.
  standin::request get(http_handle* h, const std::string& path, std::string* body = nullptr) {
    std::string reply;
    CURL* easy = quorvel::easy_of(h);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_POST, 0L);
    std::string url = server.base() + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    if (body != nullptr) *body = reply;
    auto seen = server.requests(path);
    return seen.empty() ? standin::request{} : seen.back();
  }

  standin::request post(http_handle* h, const std::string& path, const std::string& value) {
    std::string reply;
    curl_easy_setopt(quorvel::easy_of(h), CURLOPT_WRITEDATA, &reply);
    EXPECT_EQ(quorvel::curl_post(h, server.base() + path, "v=%s", value.c_str()), CURLE_OK);
    auto seen = server.requests(path);
    return seen.empty() ? standin::request{} : seen.back();
  }

  standin::recorder server{200, std::string(20000, 'z')};
};

TEST_F(Profiles, MapillaryGetCarriesTokenFormTypeAndAcceptsCompression) {
  auto h = quorvel::curl_init_mapillary(token);
  std::string body;
  auto r = get(h.get(), "/v3/sequences", &body);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.header("Authorization"), "Bearer token-123");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(r.header("Connection"), "keep-alive");
  EXPECT_NE(r.header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(body, std::string(20000, 'z'));  // decoded whatever came compressed
}

TEST_F(Profiles, DownloaderSendsNoAcceptHeader) {
  auto h = quorvel::curl_init_downloader();
  auto r = get(h.get(), "/image.jpg");
  EXPECT_FALSE(r.has_header("Accept"));
  EXPECT_FALSE(r.has_header("Accept-Encoding"));
  EXPECT_FALSE(r.has_header("Authorization"));
  EXPECT_EQ(r.header("Connection"), "keep-alive");
}

TEST_F(Profiles, OpenStreetCamPostsWithoutExpectation) {
  auto h = quorvel::curl_init_openstreetcam();
  CURL* easy = quorvel::easy_of(h.get());
  // Large enough for libcurl to ask for 100-continue, were it allowed to.
  std::string big(2 << 20, 'b');
  quorvel::curl_mime_ptr form(curl_mime_init(easy));
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "photo");
  curl_mime_data(part, big.data(), big.size());
  std::string reply;
  std::string url = server.base() + "/1.0/photo/";
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, form.get());
  ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
  auto seen = server.requests("/1.0/photo/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_header("Expect"));
  ASSERT_EQ(seen[0].parts.size(), 1u);
  EXPECT_EQ(seen[0].parts[0].content.size(), big.size());
  // A form post on the same handle afterwards is an ordinary one.
  auto r = post(h.get(), "/1.0/sequence/", "after");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.body, "v=after");
}

// A stalled send must show as a stall: the three profiles that notice one
// keep at most 128 KiB unsent in the kernel on each connection they open,
// so that what libcurl counts as sent is what went out.
TEST_F(Profiles, StallNoticingProfilesLimitTheUnsentBytes) {
  const struct {
    const char* name;
    quorvel::http_handle_ptr (*make)();
  } rows[] = {
      {"mapillary", [] { return quorvel::curl_init_mapillary("token-123"); }},
      {"downloader", [] { return quorvel::curl_init_downloader(); }},
      {"openstreetcam", [] { return quorvel::curl_init_openstreetcam(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = row.make();
    get(h.get(), "/any");
    curl_socket_t socket = CURL_SOCKET_BAD;
    ASSERT_EQ(curl_easy_getinfo(quorvel::easy_of(h.get()), CURLINFO_ACTIVESOCKET, &socket),
              CURLE_OK);
    ASSERT_NE(socket, CURL_SOCKET_BAD);
    int unsent = 0;
    socklen_t length = sizeof unsent;
    ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, &length), 0);
    EXPECT_EQ(unsent, 128 * 1024);
  }
}

TEST_F(Profiles, BackendPostsFormWithItsContentType) {
  auto h = quorvel::curl_init_backend();
  auto r = post(h.get(), "/lumicart/workers_backend.php", "x");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_FALSE(r.has_header("Authorization"));
}

TEST_F(Profiles, OneConnectionServesEveryRequestOfAHandle) {
  auto h = quorvel::curl_init_mapillary(token);
  auto a = get(h.get(), "/one");
  auto b = get(h.get(), "/two");
  auto c = get(h.get(), "/three");
  EXPECT_EQ(a.remote_port, b.remote_port);
  EXPECT_EQ(b.remote_port, c.remote_port);
}

TEST_F(Profiles, FormBodiesGoOutWhole) {
  auto h = quorvel::curl_init_backend();
  // The stand-in takes form bodies of up to 8 KB.
  for (size_t length : {1021u, 1022u, 5000u}) {
    SCOPED_TRACE(length);
    std::string value(length, 'q');
    auto r = post(h.get(), "/form", value);
    EXPECT_EQ(r.body, "v=" + value);
  }
}

TEST_F(Profiles, LongTokenGoesIntoTheHeaderWhole) {
  token = std::string(3000, 'k');
  auto h = quorvel::curl_init_mapillary(token);
  auto r = get(h.get(), "/long");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(3000, 'k'));
}

TEST_F(Profiles, OnlyHttpAndHttpsAreSpoken) {
  auto h = quorvel::curl_init_downloader();
  std::string reply;
  curl_easy_setopt(quorvel::easy_of(h.get()), CURLOPT_WRITEDATA, &reply);
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "dict://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    curl_easy_setopt(quorvel::easy_of(h.get()), CURLOPT_URL, url);
    EXPECT_EQ(curl_easy_perform(quorvel::easy_of(h.get())), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(reply, "");
  }
}

TEST_F(Profiles, RedirectsToOtherSchemesAreNotFollowed) {
  // A listener that would see the connection, were a redirect followed.
  support::loopback_port bound = support::bind_loopback(true);
  int listener = bound.fd;
  std::string port = std::to_string(bound.port);

  auto h = quorvel::curl_init_downloader();
  CURL* easy = quorvel::easy_of(h.get());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 3000L);  // a followed redirect waits for a greeting
  std::string reply;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  // A local file that a followed redirect would hand out as the reply.
  char path[] = "/tmp/quorvel-redirect-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "local", 5), 5);
  close(file);
  // libcurl follows ftp and ftps by default.
  for (const std::string& location :
       {"ftp://127.0.0.1:" + port + "/x", "ftps://127.0.0.1:" + port + "/x",
        "file://" + std::string(path)}) {
    SCOPED_TRACE(location);
    standin::fault moved = standin::fault::reply(302, "");
    moved.location = location;
    server.script("/moved", moved);
    std::string url = server.base() + "/moved";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    EXPECT_EQ(curl_easy_perform(easy), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(reply, "");
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0);
  }
  unlink(path);
  close(listener);
}

// A reply never lands in a string that is gone: a call unsets its target,
// and a handle starts with none, so a request without one fails instead.
TEST_F(Profiles, RemoteCallLeavesNoWriteTargetBehind) {
  auto h = quorvel::curl_init_mapillary(token);
  CURL* easy = quorvel::easy_of(h.get());
  std::string url = server.base() + "/v3/sequences";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  EXPECT_EQ(curl_easy_perform(easy), CURLE_WRITE_ERROR);
  {
    std::string body;
    long status = quorvel::remote_call(h.get(), body, {"[test]", "Failed"}, [&] {
                    return quorvel::curl_perform(h.get());
                  }).status;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, std::string(20000, 'z'));
  }
  EXPECT_EQ(curl_easy_perform(easy), CURLE_WRITE_ERROR);
}

TEST(NullHandle, RequestsFailLikeTransferFailures) {
  support::init_library();
  EXPECT_NE(quorvel::curl_post(nullptr, "http://127.0.0.1:1/", "a=%i", 1), CURLE_OK);
}

// A log line carries its own line end: libcurl's detailed text comes
// without the line break that some of its messages end in.
TEST(FailureText, DetailedTextWithoutItsLineBreakElseTheShortText) {
  support::init_library();
  auto h = quorvel::curl_init_backend();
  ASSERT_NE(h, nullptr);
  const std::string timed_out = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  struct row {
    const char* detailed;
    std::string text;
  } rows[] = {
      // clang-format off
      {"Failed to connect to 127.0.0.1 port 9: Connection refused",
       "Failed to connect to 127.0.0.1 port 9: Connection refused"},
      {"Connection died, tried 5 times before giving up\n",
       "Connection died, tried 5 times before giving up"},
      {"Operation timed out\r\n", "Operation timed out"},
      {"", timed_out},
      {"\n", timed_out},
      // clang-format on
  };
  for (const row& r : rows) {
    std::snprintf(h->error, sizeof h->error, "%s", r.detailed);
    EXPECT_EQ(quorvel::curl_failure_text(h.get(), CURLE_OPERATION_TIMEDOUT), r.text) << r.detailed;
  }
  EXPECT_EQ(quorvel::curl_failure_text(nullptr, CURLE_OPERATION_TIMEDOUT), timed_out);
}

// A failure names the peer once: libcurl's own text where it names it,
// the address's host and port after a text that does not.
TEST(FailureText, NamesThePeerOnce) {
  support::init_library();
  endpoint_on_loopback aimed;
  // Bound and never listening: a connection to it is refused.
  support::loopback_port refusing = support::bind_loopback(false);
  int bound = refusing.fd;
  std::string port = std::to_string(refusing.port);

  auto h = quorvel::curl_init_downloader();
  ASSERT_NE(h, nullptr);
  std::string reply;
  CURL* easy = quorvel::easy_of(h.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  std::string url = "http://127.0.0.1:" + port + "/image.jpg";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  CURLcode result = quorvel::curl_perform(h.get());
  close(bound);
  ASSERT_EQ(result, CURLE_COULDNT_CONNECT);
  std::string text = quorvel::curl_failure_text(h.get(), result);
  EXPECT_NE(text.find("127.0.0.1 port " + port), std::string::npos) << text;
  EXPECT_EQ(text, std::string(h->error));

  std::snprintf(h->error, sizeof h->error, "%s", "Connection died");
  EXPECT_EQ(quorvel::curl_failure_text(h.get(), result),
            "Connection died (127.0.0.1:" + port + ")");
}

// The built endpoints name no port: a failure whose text lacks the peer
// names the scheme's own port, and one that names the host alone gets the
// port as well. Each request is sent to a refusing port of our own in
// place of its address's, so no name is looked up and nothing leaves the
// machine.
TEST(FailureText, AddressWithoutAPortNamesTheSchemesPort) {
  support::init_library();
  endpoint_on_loopback aimed;
  support::loopback_port refusing = support::bind_loopback(false);
  struct row {
    const char* address;
    const char* detailed;  // what libcurl would have said
    std::string text;
  } rows[] = {
      // clang-format off
      {"https://a.mapillary.com/v3/sequences?client_id=c&sequence_keys=k",
       "Operation timed out after 120001 milliseconds with 0 bytes received",
       "Operation timed out after 120001 milliseconds with 0 bytes received (a.mapillary.com:443)"},
      {"https://api.openstreetcam.org/1.0/photo/", "Could not resolve host: api.openstreetcam.org",
       "Could not resolve host: api.openstreetcam.org (api.openstreetcam.org:443)"},
      {"http://127.0.0.1/lumicart/workers_backend.php?task=quorvel", "Empty reply from server",
       "Empty reply from server (127.0.0.1:80)"},
      {"http://127.0.0.1/lumicart/workers_backend.php?task=quorvel",
       "Failed to connect to 127.0.0.1 port 80 after 0 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 80 after 0 ms: Couldn't connect to server"},
      {"https://[::1]/v3/model.json", "Connection died", "Connection died ([::1]:443)"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.address);
    auto h = quorvel::curl_init_downloader();
    ASSERT_NE(h, nullptr);
    CURL* easy = quorvel::easy_of(h.get());
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_URL, r.address);
    std::string instead = "::127.0.0.1:" + std::to_string(refusing.port);
    curl_slist* connect_to = curl_slist_append(nullptr, instead.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    CURLcode result = quorvel::curl_perform(h.get());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(connect_to);
    ASSERT_EQ(result, CURLE_COULDNT_CONNECT);
    std::snprintf(h->error, sizeof h->error, "%s", r.detailed);
    EXPECT_EQ(quorvel::curl_failure_text(h.get(), result), r.text);
  }
  close(refusing.fd);
}

TEST(Callback, CollectsEmptyAndLargeBodies) {
  std::string target;
  char block[4096];
  std::fill(std::begin(block), std::end(block), '\0');
  EXPECT_EQ(quorvel::curl_callback(block, 1, 0, &target), 0u);
  EXPECT_TRUE(target.empty());
  for (int i = 0; i < 2048; ++i)
    EXPECT_EQ(quorvel::curl_callback(block, 1, sizeof block, &target), sizeof block);
  EXPECT_EQ(target.size(), 2048u * sizeof block);  // 8 MB, zero bytes included
}

}  // namespace
