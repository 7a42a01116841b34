// The delay rows: the whole run across scripts/netrig's network, against the
// serial bound and the curl tool.
#include "delay.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sampler.hpp"
#include "services.hpp"
#include "standins/backend.hpp"

namespace bench {

namespace {

// A request as curl's configuration file gives it: its body in a file.
std::string curl_block(const standin::service& party, const standin::request& r,
                       const fs::path& body_file, const std::string& body) {
  // Backslashes go before quotes and backslashes, so that the value stays one string in curl's
  // configuration: a"b becomes "a\"b".
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::ostringstream block;
  std::string target = party.base() + r.path + (r.query.empty() ? "" : "?" + r.query);
  block << "url = " << quoted(target) << "\n";
  bool expect = false;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // HTTP header names ignore case, hence the comparison in lower case. Curl works out Host and
    // Content-Length itself from the URL and the body. A form's Content-Type would carry the
    // worker's boundary, which does not match the one that curl makes.
    if (lower == "host" || lower == "content-length" || lower.rfind("remote_", 0) == 0 ||
        lower.rfind("local_", 0) == 0 || (!r.parts.empty() && lower == "content-type"))
      continue;
    expect = expect || lower == "expect";
    block << "header = " << quoted(name + ": " + value) << "\n";
  }
  // An empty Expect header stops curl from adding its own "Expect: 100-continue", which could cost
  // a wait that the worker never had. If the worker did send one, the loop above has copied it.
  if (!expect) block << "header = \"Expect:\"\n";
  if (!r.parts.empty()) {
    // A form of parts: curl makes its own boundary, the parts are the same.
    for (const standin::part& p : r.parts) {
      // form-string takes the text literally, where form would read a leading @ or < as a file to
      // load.
      if (p.filename.empty()) {
        block << "form-string = " << quoted(p.name + "=" + p.content) << "\n";
        continue;
      }
      fs::path file = body_file.string() + "-" + p.name;
      std::ofstream(file, std::ios::binary) << p.content;
      block << "form = "
            << quoted(p.name + "=@" + file.string() + ";filename=" + p.filename +
                      (p.content_type.empty() ? "" : ";type=" + p.content_type))
            << "\n";
    }
  } else if (r.method == "POST") {
    // data-binary sends the file's bytes unchanged, where plain data would strip line breaks. It
    // also makes curl use POST, so it is written even for an empty body.
    std::ofstream(body_file, std::ios::binary) << body;
    std::string at = "@";  // built in steps: GCC 12 at -O3 warns falsely of "@" + a temporary
    at += body_file.string();
    block << "data-binary = " << quoted(at) << "\n";
  }
  // Response bodies go to /dev/null so that standard output holds one line for each request, which
  // replay_with_curl parses. Both options stand in every block because curl's "next" resets them.
  block << "output = \"/dev/null\"\n"
        << "write-out = \"%{http_code} %{num_connects} %{time_total}\\n\"\n";
  return block.str();
}

// The part's text replaced in a multipart or form body, for the curl
// copy's own sequence.
std::string with_sequence(std::string body, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a new id that contains the old one is not
  // replaced again. The old id must not be empty, or find would match everywhere; replay_with_curl
  // compares the lengths first.
  for (size_t at = 0; (at = body.find(from, at)) != std::string::npos; at += to.size())
    body.replace(at, from.size(), to);
  return body;
}

}  // namespace

double delay_bound(const options& opt, double rtt, int n) {
  double size = static_cast<double>(opt.delay_size);
  return 9 * rtt + size / opt.delay_down + n * (rtt + size / opt.delay_up);
}

double slow_start_cost(double bytes, double rate, double rtt) {
  // The rig's links carry frames of 1500 bytes: segments of 1448 bytes
  // with TCP's time stamps, a first window of ten (Linux's initcwnd).
  constexpr double segment = 1448, first_window = 10 * segment;
  double sent = 0, window = first_window, time = 0;
  // A window that takes less than a round trip to send leaves the path
  // idle until its acknowledgements are back; once one fills the path,
  // the rest goes at the rate.
  while (bytes - sent > window && window / rate < rtt) {
    sent += window;
    window *= 2;
    time += rtt;
  }
  time += (bytes - sent) / rate;
  return time - bytes / rate;
}

double tcp_delay_bound(const options& opt, double rtt, int n) {
  double size = static_cast<double>(opt.delay_size);
  return delay_bound(opt, rtt, n) + 2 * rtt + slow_start_cost(size, opt.delay_down, rtt) +
         slow_start_cost(size, opt.delay_up, rtt);
}

namespace {

// One request for curl to replay: to whom, what, and whether its sequence
// is to be the curl copy's own.
struct replayed {
  // Not owned: it points into the services object of measure_delay, which outlives the lists. The
  // request is a copy, so it stays as recorded while curl adds more.
  const standin::service* party;
  standin::request request;
  bool own_sequence = false;
};

// The time is the wall clock around the whole command, process start included, to match the
// worker's. The connections are the sum of curl's num_connects, which is 0 for a request on a
// reused connection.
struct curl_copy {
  double time = 0;
  long connections = 0;
};

// The requests replayed by one curl invocation (its connection cache: one
// connection to each party), photos and closing into the sequence own.
curl_copy replay_with_curl(const std::string& task, const fs::path& dir,
                           const std::vector<replayed>& requests,
                           const std::string& worker_sequence, standin::openstreetcam& osc, int n) {
  // A fresh sequence keeps curl's photos apart from the worker's, so the count at the end sees
  // only what this replay uploaded.
  std::string own = osc.add_sequence();
  // Ids of equal length keep every rewritten body at its original size, so curl sends as many
  // bytes as the worker did. This also stops an empty worker id, given that the new one is not
  // empty.
  if (own.size() != worker_sequence.size())
    throw std::runtime_error(task + ": sequence ids of different lengths");
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ostringstream config;
  int k = 0;
  // Taken by value, since the ids are rewritten below and the caller's list must keep the worker's
  // requests.
  for (replayed one : requests) {
    standin::request& r = one.request;
    // The id can sit in a plain body or in a part of a multipart form, so both places are
    // rewritten.
    if (one.own_sequence) {
      r.body = with_sequence(r.body, worker_sequence, own);
      for (standin::part& p : r.parts)
        if (p.name == "sequenceId") p.content = own;
    }
    // "next" separates requests, so the first has none before it. k also numbers the body files
    // and ends as the number of answers expected.
    if (k > 0) config << "next\n";
    config << curl_block(*one.party, r, dir / ("body-" + std::to_string(k++)), r.body);
  }
  std::ofstream(dir / "requests.conf") << config.str();

  curl_copy copy;
  std::vector<std::string> command = on_worker_host;
  // -s hides the progress meter and -S still shows errors. One command for all requests lets curl
  // reuse its connections, and the on_worker_host prefix puts it on the worker's side of the
  // network.
  command.insert(command.end(), {"curl", "-s", "-S", "-K", (dir / "requests.conf").string()});
  auto start = clock_type::now();
  std::string out = capture(command);
  copy.time = seconds(clock_type::now() - start);
  std::ofstream(dir / "curl-times.txt") << out;  // status, connections, time of each request
  std::istringstream lines(out);
  int answered = 0;
  for (std::string line; std::getline(lines, line); ++answered) {
    std::istringstream fields(line);
    int code = 0;
    long connects = 0;
    // A line that does not parse, or curl's 000 for a request without an answer, leaves code at 0
    // and so fails the check below.
    fields >> code >> connects;
    copy.connections += connects;
    if (code != 200)
      throw std::runtime_error(task + ": curl's request " + std::to_string(answered) +
                               " answered " + line);
  }
  if (answered != k)
    throw std::runtime_error(task + ": curl answered " + std::to_string(answered) + " of " +
                             std::to_string(k) + " requests");
  auto held = osc.sequence(own);
  if (!held || held->photos.size() != static_cast<size_t>(n))
    throw std::runtime_error(task + ": curl's copy is not complete");
  return copy;
}

// The median round trip of pings from the stand-ins' host to the worker's,
// in seconds, or 0 when ping cannot tell.
double ping_round_trip(const std::string& address) {
  if (address.empty()) return 0;
  std::string out = capture({"ping", "-n", "-c", "25", "-i", "0.2", address});
  std::vector<double> times;
  // "time=" is 5 characters, so the number starts at at + 5, and atof stops at the unit behind it.
  // Milliseconds become seconds; a lost ping prints no such field and is left out.
  for (size_t at = 0; (at = out.find("time=", at)) != std::string::npos; at += 5)
    times.push_back(std::atof(out.c_str() + at + 5) / 1000.0);
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  // With 25 times this is index 12, the middle one; with an even count it is the upper of the two
  // middle ones.
  return times[times.size() / 2];
}

}  // namespace

delay_row measure_delay(const options& opt, int delay_ms, int n, const std::string& worker_ns,
                        const std::string& worker_address) {
  delay_row row;
  row.delay_ms = delay_ms;
  row.images = n;
  services s(n, opt.delay_size);
  standin::link_shape down, up;
  down.outbound_bytes_per_second = opt.delay_down;
  up.inbound_bytes_per_second = opt.delay_up;
  s.host.shape(down);
  s.osc.shape(up);

  std::string task = "delay-" + std::to_string(delay_ms) + "-" + std::to_string(n);
  on_worker_host = {"ip", "netns", "exec", worker_ns};
  row.ping = ping_round_trip(worker_address);
  worker_run run = copy_with_worker(opt, s, task);
  row.whole = run.wall;
  row.complete = reported_success(s.backend);
  row.bound = delay_bound(opt, 2 * delay_ms / 1000.0, n);
  row.tcp_bound = tcp_delay_bound(opt, 2 * delay_ms / 1000.0, n);
  row.ping_bound = delay_bound(opt, row.ping, n);
  for (const standin::service* party :
       std::initializer_list<const standin::service*>{&s.backend, &s.api, &s.host, &s.osc}) {
    std::set<int> ports;
    for (const standin::request& r : party->requests()) ports.insert(r.remote_port);
    row.worker_connections = std::max(row.worker_connections, ports.size());
  }

  // The requests of the bound, as the worker sent them, in its order.
  auto reports = s.backend.requests(standin::backend::path);
  auto listing = s.api.requests(standin::mapillary::sequences_path);
  auto models = s.api.requests(standin::mapillary::model_path);
  auto files = s.host.requests();
  auto creations = s.osc.requests(standin::openstreetcam::create_path);
  auto photos = s.osc.requests(standin::openstreetcam::photo_path);
  auto closings = s.osc.requests(standin::openstreetcam::close_path);
  // The report that names the new sequence, which the first photo waits for.
  auto naming = std::find_if(reports.begin(), reports.end(), [](const standin::request& r) {
    return !standin::backend::parse(r).progress.value("osc_sequence_id", "").empty();
  });
  if (reports.size() < 4 || naming == reports.end() || listing.empty() || models.empty() ||
      files.empty() || creations.empty() || photos.size() != static_cast<size_t>(n) ||
      closings.empty())
    throw std::runtime_error(task + ": the worker's requests are not those of one clean copy");
  auto closing_form = standin::decode_form(closings.front().body);
  write_timeline(opt.out / ("timeline-" + task + ".txt"), run.start,
                 {{"lumicart", &s.backend},
                  {"mapillary", &s.api},
                  {"image_host", &s.host},
                  {"openstreetcam", &s.osc}});
  std::string worker_sequence = closing_form.contains("sequenceId")
                                    ? closing_form.find("sequenceId")->second
                                    : "";

  // Every request the worker sent, in the order of arrival, taken
  // before curl adds its own.
  std::vector<replayed> all;
  for (const standin::service* party :
       std::initializer_list<const standin::service*>{&s.backend, &s.api, &s.host, &s.osc})
    for (const standin::request& r : party->requests())
      all.push_back({party, r,
                     party == &s.osc && (r.path == standin::openstreetcam::photo_path ||
                                         r.path == standin::openstreetcam::close_path)});
  std::stable_sort(all.begin(), all.end(), [](const replayed& a, const replayed& b) {
    return a.request.arrived < b.request.arrived;
  });
  std::vector<replayed> path{{&s.backend, reports[0]}, {&s.api, listing.front()},
                             {&s.backend, reports[1]}, {&s.api, models.front()},
                             {&s.host, files.front()}, {&s.osc, creations.front()},
                             {&s.backend, *naming}};
  for (const standin::request& r : photos) path.push_back({&s.osc, r, true});
  path.push_back({&s.osc, closings.front(), true});
  path.push_back({&s.backend, reports.back()});
  curl_copy on_path = replay_with_curl(task, opt.out / "runs" / ("curl-" + task), path,
                                       worker_sequence, s.osc, n);
  row.curl = on_path.time;
  row.curl_connections = on_path.connections;

  row.curl_all = replay_with_curl(task, opt.out / "runs" / ("curl-all-" + task), all,
                                  worker_sequence, s.osc, n)
                     .time;
  return row;
}

void print_delay_rows(const options& opt, int delay_ms, int jitter_ms,
                      const std::vector<delay_row>& rows) {
  std::printf(
      "\nDelay %d ms each way (jitter %d ms), photos of %zu bytes, uplink %.0f KB/s, "
      "downlink %.0f KB/s\n",
      delay_ms, jitter_ms, opt.delay_size, opt.delay_up / 1e3, opt.delay_down / 1e3);
  std::printf("%6s %6s | %8s %8s %6s | %8s %6s %6s | %8s %6s | %5s %5s | %6s %8s %6s | %8s %6s\n",
              "delay", "photos", "bound", "whole", "ratio", "tcp", "ratio", "curl", "curl", "ratio",
              "conns", "curl", "ping", "bound", "ratio", "curl all", "ratio");
  std::printf("%6s %6s | %8s %8s %6s | %8s %6s %6s | %8s %6s | %5s %5s | %6s %8s %6s | %8s %6s\n",
              "ms", "", "s", "s", "", "bound s", "", "", "s", "", "each", "conns", "ms", "at ping",
              "", "s", "");
  for (const delay_row& r : rows)
    std::printf(
        "%6d %6d | %8.3f %8.3f %6.3f | %8.3f %6.3f %6.3f | %8.3f %6.3f | %5zu %5ld | %6.1f %8.3f "
        "%6.3f | %8.3f %6.3f%s\n",
        r.delay_ms, r.images, r.bound, r.whole, r.bound / r.whole, r.tcp_bound,
        r.tcp_bound / r.whole, r.tcp_bound / r.curl, r.curl, r.bound / r.curl, r.worker_connections,
        r.curl_connections, r.ping * 1000, r.ping_bound, r.ping_bound / r.whole, r.curl_all,
        r.bound / r.curl_all, r.complete ? "" : "  (copy incomplete)");
  std::printf(
      "bound: 9 round trips of twice the delay + the first file at the downlink + for "
      "each photo a round trip and its bytes at the uplink\ntcp bound: the bound + the "
      "handshakes with lumicart and the image host + the slow start of the first file and the "
      "first photo (10 segments of 1448 bytes, doubling each round trip); ratio: it over whole, "
      "curl ratio: it over curl\nwhole: the worker process, "
      "start to exit; curl: the curl tool doing the requests of the bound one after "
      "another (one invocation)\nconns each: the most connections one party saw from "
      "the worker; curl conns: the connections curl made\nping: the median round trip "
      "of 25 pings across the network; bound at ping: the bound with that round trip, "
      "ratio: it over whole\ncurl all: the curl tool doing every request the worker "
      "sent, in the order they arrived, one after another (one invocation); ratio: "
      "bound over it\n");
}

}  // namespace bench
