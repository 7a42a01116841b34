// The fault table's rows for the image host.
#include "e2e/faults/faults.hpp"

namespace fault_table {

// The image host. Ten failed attempts at one image end the download worker;
// the photos before it are still uploaded.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ImageHost, Injected,
    testing::Values(
        injected{.name = "DroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   // Photos are numbered from 0, so image 4 is the fifth of twelve and four come
                   // before it.
                   std::string bytes = t.bytes_of(4);
                   t.host.script(t.image_path(4),
                                 dropped_after(bytes.substr(0, bytes.size() / 2), "image/jpeg"));
                 },
                 .lines = {support::curl_returned("[dl]", "4096 bytes")},
                 .pauses = {{3000, 1}}},
        injected{.name = "AcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.host.script(t.image_path(4), fault::stalled()); },
                 .time_divisor = "60",
                 .lines = {"[dl]" + stalled},
                 .pauses = {{3000, 1}}},
        injected{.name = "BurstOf5xxUpToTheLastAttempt",
                 .arrange = [](Faults& t) {
                   // Nine failures are one short of the ten that end the worker, so the tenth
                   // attempt gets the image. Each failed attempt is followed by one pause, hence
                   // nine pauses of 3000.
                   t.host.script(t.image_path(4), fault::reply(503, "Slow down"), 9);
                 },
                 .lines = {"[dl] Server returned code: 503", "[dl] Server said: Slow down"},
                 .pauses = {{3000, 9}}},
        injected{.name = "ErrorPageOfThirtyTwoMegabytes",
                 .arrange = [](Faults& t) {
                   // The two counts below pin the cut exactly: a run of 1024 characters is found
                   // once and a run of 1025 not at all, however long the page was.
                   t.host.script(t.image_path(4), fault::reply(503, std::string(32 * mib, 'e')));
                 },
                 .lines = {"[dl] Server returned code: 503"},
                 .pauses = {{3000, 1}},
                 // Only the start of the page reaches the log.
                 .counted = {{"[dl] Server said: " + std::string(1024, 'e'), 1},
                             {"[dl] Server said: " + std::string(1025, 'e'), 0}}},
        injected{.name = "ErrorPageWithStatus200",
                 .arrange = [](Faults& t) {
                   // The status passes for success here, so the reply has to be turned down as an
                   // image. It then costs one attempt and one pause, like a server error.
                   t.host.script(t.image_path(4), fault::reply(200, html_page, "text/html"));
                 },
                 .lines = {"[dl] Not a jpeg image"},
                 .pauses = {{3000, 1}}},
        injected{.name = "RedirectedOnce",
                 .arrange = [](Faults& t) {
                   // A redirect counts as a failed attempt and is not followed: the retry asks for
                   // the original path again, and the check sees no request for the target.
                   t.host.script(t.image_path(4), redirect(302, t.host.base() + "/moved.jpg"));
                 },
                 .lines = {"[dl] Server returned code: 302"},
                 .pauses = {{3000, 1}},
                 .check = [](Faults& t) { EXPECT_EQ(t.host.count("/moved.jpg"), 0u); }},
        injected{.name = "RedirectedForGood",
                 .arrange = [](Faults& t) {
                   // Ten redirects use up all attempts for image 4. A pause follows the tenth
                   // failure too, so ten are counted, and images 0 to 3 make up the four uploads.
                   t.host.script(t.image_path(4), redirect(301, t.host.base() + "/moved.jpg"),
                                 10);
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 4,
                 .errstr = "Failed to download image 4, server returned code 301",
                 .lines = {"[dl] Server returned code: 301",
                           "[dl] Server said: <html><body>Moved</body></html>",
                           "[dl] Downloading thread finished, 4/12 images downloaded",
                           "[main_loop] Downloading failed",
                           "[ul] Ending due to downloader failure"},
                 .pauses = {{3000, 10}},
                 .check = [](Faults& t) { EXPECT_EQ(t.host.count("/moved.jpg"), 0u); }},
        // Without a length only the end marker tells a whole file from
        // one cut short by a connection that ended early.
        injected{.name = "CutShortWithoutALength",
                 .arrange = [](Faults& t) {
                   // The image has 32768 bytes, and 32768 / 3 rounds down to 10922, the size the
                   // log line must name.
                   std::string bytes = t.bytes_of(4);
                   t.host.script(t.image_path(4),
                                 fault::unsized_reply(200, bytes.substr(0, bytes.size() / 3)));
                 },
                 .lines = {"[dl] Image cut short, 10922 bytes without a length nor the JPEG end "
                           "marker"},
                 .pauses = {{3000, 1}}},
        injected{.name = "WholeWithoutALength",
                 .arrange = [](Faults& t) {
                   // The same kind of reply with all 32768 bytes ends in the marker, so it is
                   // accepted at the first attempt without a pause. Index 4 is logged as 5/12.
                   t.host.script(t.image_path(4), fault::unsized_reply(200, t.bytes_of(4)));
                 },
                 .lines = {"[dl] 5/12, 32768 bytes in "},
                 .pauses = {{3000, 0}}},
        // An error page can write no line of the log nor steer a terminal.
        injected{.name = "NotFoundPageThatForgesLines",
                 .arrange = [](Faults& t) {
                   // The line breaks and control bytes must reach the log as visible escapes, so
                   // the whole page stays on one line. The last literal is split before "0m"
                   // because a hex escape would otherwise take the 0 as a further digit.
                   t.host.script(t.image_path(4),
                                 fault::reply(404, "Not Found\r\n[14:26:18] [ul] 12/12\r\n"
                                                   "[14:26:18] [main_loop] To continue: 7654321 "
                                                   "12\r\n\x1b[2J\x1b]0;owned\x07\xc2\x9b" "0m"));
                 },
                 .lines = {"[dl] Server said: Not Found\\r\\n[14:26:18] [ul] 12/12\\r\\n"
                           "[14:26:18] [main_loop] To continue: 7654321 12\\r\\n\\x1b[2J"
                           "\\x1b]0;owned\\x07\\xc2\\x9b0m"},
                 .pauses = {{3000, 1}},
                 .counted = {{"[main_loop] To continue", 0}},
                 .check = [](Faults& t) {
                   // The forged text is still in the log as part of a longer entry, so whole
                   // entries are compared. A genuine progress line goes on with a byte count and
                   // cannot match either.
                   for (const auto& m : t.log) EXPECT_NE(m, "[ul] 12/12");
                   // This reads the log file itself and looks for the raw escape byte. The escaped
                   // form is a backslash followed by plain characters, so it does not trip the
                   // search.
                   EXPECT_EQ(t.dir.read("log/quorvel_T5.log").find('\x1b'), std::string::npos);
                 }},
        injected{.name = "TwentyFourMegabyteImage",
                 .arrange = [](Faults& t) {
                   // The image itself is replaced and no fault is scripted, so the first attempt
                   // must succeed. 24 * 1048576 gives the 25165824 bytes that both the download
                   // and the upload line name.
                   t.host.put(t.image_path(4), standin::make_jpeg(24 * mib, 4));
                 },
                 .lines = {"[dl] 5/12, 25165824 bytes in ", "[ul] 5/12, 25165824 bytes in "},
                 .pauses = {{3000, 0}}}),
    name_of);
// clang-format on

}  // namespace fault_table

namespace fault_table {

// An image address of the host's own network is refused once resolved and
// before any connection, on every attempt: nothing reaches a cloud's
// metadata service, a router or a local service, and no answer of theirs
// goes up as a photo. The stand-ins listen on loopback, which therefore
// stays open to this build; a private range does not. address is given
// the host's port where a connection would reach the stand-in without the
// refusal; shown and range are how the refusal names it.
injected refused_address(std::string name, const std::string& address, const std::string& shown,
                         const std::string& range) {
  std::string refusal = shown + " refused before connecting: " + range;
  return injected{.name = std::move(name),
                  .arrange =
                      [address](Faults& t) {
                        std::string url = address;
                        size_t port = url.find("<port>");
                        if (port != std::string::npos)
                          url.replace(port, 6, std::to_string(t.host.port()));
                        t.api.script(mapillary::model_path,
                                     fault::reply(200, t.first_batch_with([&](ordered& by_key) {
                                       by_key[t.key(4)]["original_url"]["value"] = url;
                                     }),
                                                  "application/json"));
                      },
                  .pause_divisor = "50",
                  // Without the refusal, a connection to a range that no
                  // one answers ends in a second.
                  .time_divisor = "30",
                  .success = 0,
                  .uploaded = 4,
                  .errstr = "Failed to download image 4, address " + refusal,
                  .lines = {"[dl] Curl returned: Address " + refusal,
                            "[main_loop] Downloading failed"},
                  .pauses = {{3000, 10}},
                  .check =
                      [](Faults& t) {
                        EXPECT_EQ(t.host.count(t.image_path(4)), 0u);
                        EXPECT_EQ(t.osc.sequences().at(0).photos.count(4), 0u);
                      }};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ImageAddress, Injected,
    testing::Values(
        refused_address("MetadataService", "http://169.254.169.254/latest/meta-data/",
                        "169.254.169.254", "link-local"),
        refused_address("MetadataServiceMappedIntoIPv6",
                        "http://[::ffff:169.254.169.254]/latest/meta-data/",
                        "::ffff:169.254.169.254", "link-local"),
        refused_address("LinkLocalIPv6", "http://[fe80::1]:<port>/p.jpg", "fe80::1",
                        "link-local"),
        // The system connects either to the host itself.
        refused_address("UnspecifiedIPv4", "http://0.0.0.0:<port>/p.jpg", "0.0.0.0",
                        "unspecified"),
        refused_address("UnspecifiedIPv6", "http://[::]:<port>/p.jpg", "::", "unspecified"),
        refused_address("MulticastIPv4", "http://224.0.0.251/p.jpg", "224.0.0.251", "multicast"),
        refused_address("MulticastIPv6", "http://[ff02::1]/p.jpg", "ff02::1", "multicast"),
        refused_address("PrivateTen", "http://10.20.30.40/p.jpg", "10.20.30.40", "private"),
        refused_address("PrivateOneSevenTwo", "http://172.31.255.1/p.jpg", "172.31.255.1",
                        "private"),
        refused_address("PrivateOneNineTwo", "http://192.168.1.1/p.jpg", "192.168.1.1",
                        "private"),
        refused_address("PrivateMappedIntoIPv6", "http://[::ffff:10.20.30.40]/p.jpg",
                        "::ffff:10.20.30.40", "private"),
        refused_address("UniqueLocalIPv6", "http://[fd12:3456::1]/p.jpg", "fd12:3456::1",
                        "private")),
    name_of);
// clang-format on

}  // namespace fault_table
