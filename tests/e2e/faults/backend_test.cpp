// The fault table's rows for the coordinating service.
#include "e2e/faults/faults.hpp"

namespace fault_table {

// The coordinating service.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Backend, Injected,
    testing::Values(
        injected{.name = "ReportDroppedAtFirstContact",
                 .arrange = [](Faults& t) { t.backend.script(standin::backend::path,
                                                             fault::dropped(), 2); },
                 .lines = {support::curl_returned("[progress]", "4096 bytes")},
                 .pauses = {{5000, 2}}},
        injected{.name = "FirstContactAcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.backend.script(standin::backend::path,
                                                             fault::stalled()); },
                 .time_divisor = "20",
                 .lines = {"[progress] Curl returned: Operation timed out after "},
                 .pauses = {{5000, 1}}},
        injected{.name = "ReportsNeverAnsweredDuringTheRun",
                 .arrange = [](Faults& t) {
                   // Scripted replies are used in the order they are queued, so these two plain
                   // entries take the first two requests and keep the stalls below away from first
                   // contact. Without them the row would test the start, as the rows on either
                   // side do.
                   t.backend.script(standin::backend::path, fault{}, 2);
                   // These stalls fall on requests three to five. The row leaves status, success
                   // and uploaded at their defaults, so the run must still end with 0 and all 12
                   // images uploaded although these reports got no answer.
                   t.backend.script(standin::backend::path, fault::stalled(), 3);
                 },
                 .time_divisor = "20",
                 .lines = {"[progress] Curl returned: Operation timed out after "}},
        injected{.name = "FirstContactNeverAnsweredEndsTheStart",
                 .arrange = [](Faults& t) { t.backend.script(standin::backend::path,
                                                             fault::stalled(), 5); },
                 .time_divisor = "20",
                 .status = 1,
                 .lines = {"Initial contact with backend failed"},
                 .pauses = {{5000, 5}}},
        injected{.name = "BurstOf5xxAtFirstContact",
                 .arrange = [](Faults& t) {
                   // Two 500s and then two 503s make four refusals, hence the four pauses of 5000.
                   // That is one short of the five that end the start in the next row, so the
                   // fifth attempt gets through and the run succeeds.
                   t.backend.script(standin::backend::path, fault::reply(500, html_page), 2);
                   // Queued behind the 500s, so both codes must show up in the log of a single
                   // start.
                   t.backend.script(standin::backend::path, fault::reply(503, html_page), 2);
                 },
                 .lines = {"[progress] Server returned code: 500",
                           "[progress] Server returned code: 503"},
                 .pauses = {{5000, 4}}},
        injected{.name = "FiveRefusalsEndTheStart",
                 .arrange = [](Faults& t) { t.backend.script(standin::backend::path,
                                                             fault::reply(502, html_page), 5); },
                 .status = 1,
                 .lines = {"[progress] Server returned code: 502",
                           "Initial contact with backend failed"},
                 .pauses = {{5000, 5}}},
        injected{.name = "TruncatedAndMalformedAcknowledgements",
                 .arrange = [](Faults& t) {
                   // Each body is queued once and answers one attempt. All five must be refused to
                   // give five pauses and status 1, so a 200 code is not enough, and neither is
                   // "OK" with a line ending or a leading space, nor an empty body.
                   for (const char* body : {"O", "OK\r\n", "ok", "", " OK"})
                     t.backend.script(standin::backend::path, fault::reply(200, body));
                 },
                 .status = 1,
                 .lines = {"[progress] Server returned: O", "[progress] Server returned: ok",
                           "[progress] Server returned:  OK"},
                 .pauses = {{5000, 5}}},
        injected{.name = "HugeAcknowledgement",
                 .arrange = [](Faults& t) {
                   // The body is 2 + 16 * 1048576 = 16777218 bytes. It begins with "OK" but must
                   // still be refused, which costs one pause; the next attempt finds nothing
                   // scripted and the run completes. The expected line holds only the start of the
                   // body.
                   t.backend.script(standin::backend::path,
                                    fault::reply(200, "OK" + std::string(16 * mib, ' ')));
                 },
                 .lines = {"[progress] Server returned: OK   "},
                 .pauses = {{5000, 1}}}),
    name_of);
// clang-format on

}  // namespace fault_table
