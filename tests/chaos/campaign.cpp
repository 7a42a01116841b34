// Running a scenario: arranging the stand-ins, starting each run and
// killing it as planned, and continuing from the last acknowledged report.
#include "chaos/campaign.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/spawn.hpp"
#include "support/text.hpp"

namespace chaos {

using namespace std::chrono_literals;

namespace {

std::string worker_host;  // empty: this host

// Runs a tool of the network (nft, ss); a failure ends the campaign, which
// cannot play its scenarios without its faults.
void tool(const std::vector<std::string>& command) {
  support::process_launch launch;
  launch.argv = command;
  launch.in = support::null_device;
  launch.out = support::null_device;
  int status = 0;
  waitpid(support::start_process(launch), &status, 0);
  // A tool ended by a signal has no exit code, so WIFEXITED is tested before the code is read. The
  // message names the first two words, so a command needs at least two.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(command[0] + " " + command[1] + " failed");
}
void nft(const std::vector<std::string>& args) {
  std::vector<std::string> command{"nft"};
  command.insert(command.end(), args.begin(), args.end());
  tool(command);
}
// Aborts this host's connections of a party's port, each sending its
// reset to the worker, as a middlebox that resets both ends does.
void reset_connections(int port) {
  // The port is matched as the local one, which is the party's end: for 8080 the filter reads
  // "sport = :8080", and connections of the other parties stay up.
  tool({"ss", "-K", "-t", "state", "established", "sport", "=", ":" + std::to_string(port)});
}

}  // namespace

// The name holds for the whole process: each later run_once() starts its worker through "ip netns
// exec" with it, until an empty name brings back the direct start.
void run_workers_in(const std::string& ns) { worker_host = ns; }

int campaign_scenario::port_of(party_id p) const {
  switch (p) {
    case backend_party:
      return backend_.port();
    case mapillary_party:
      return api_.port();
    case image_host_party:
      return host_.port();
    default:
      return osc_.port();
  }
}

// The fault as a table of its own, named after the seed, on this host: the
// parties' end of the path. Scenarios played side by side never meet.
void campaign_scenario::impose(const net_fault& f) {
  std::string port = std::to_string(port_of(f.party));
  std::string in, out;
  switch (f.what) {
    // Only what the party sends is dropped: on a connection already open the worker's request
    // still arrives and can be acted on, but no answer gets back.
    case blackhole:
      out = "tcp sport " + port + " drop";
      break;
    // The rule answers only packets that arrive, so a connection idle at this moment would notice
    // nothing; reset_connections() below takes care of those.
    case resets:
      in = "tcp dport " + port + " reject with tcp reset";
      break;
    case partition:
      in = "tcp dport " + port + " drop";
      out = "tcp sport " + port + " drop";
      break;
    default: {
      // numgen draws 0 to 99 for each packet, so a percent of 30 drops the draws 0 to 29. Both
      // directions draw on their own: a packet and its answer both pass in about 0.7 * 0.7 = 49 of
      // 100 cases.
      std::string share = " numgen random mod 100 < " + std::to_string(f.percent) + " drop";
      in = "tcp dport " + port + share;
      out = "tcp sport " + port + share;
      break;
    }
  }
  std::string table = "qv24chaos" + std::to_string(s_.seed);
  // The inet family covers IPv4 and IPv6 alike. A direction without a rule leaves a blank line in
  // its chain, and the accept policy lets its packets through.
  std::string rules =
      "table inet " + table + " {\n" +
      "  chain inbound {\n    type filter hook input priority -10; policy accept;\n" + "    " + in +
      "\n  }\n" + "  chain outbound {\n    type filter hook output priority -10; policy accept;\n" +
      "    " + out + "\n  }\n}\n";
  std::string file = dir_.path() + "/fault.nft";
  // The unnamed stream is closed at the end of this statement, so the rules are written out before
  // nft opens the file.
  std::ofstream(file) << rules;
  nft({"-f", file});
  // The rules have to stand before the old connections are reset, or the worker could reconnect in
  // between.
  if (f.what == resets) reset_connections(port_of(f.party));
  // Set only once nft has succeeded: if it throws, lift() does not try to delete a table that was
  // never made.
  imposed_ = true;
  ++imposed_kinds_[f.what];
  // The window has no end yet; max() stands there until lift() writes the real one.
  windows_.push_back({f.party, clock_type::now(), clock_type::time_point::max()});
}

// Does nothing unless a fault is imposed, so run_once() can call it when the fault's time is up
// and again after the worker's end. The table is found by the same name, built from the seed, that
// impose() gave it.
void campaign_scenario::lift() {
  if (!imposed_) return;
  nft({"delete", "table", "inet", "qv24chaos" + std::to_string(s_.seed)});
  imposed_ = false;
  windows_.back().to = clock_type::now();
}

// The image index counts only for image_file, where at() throws if no path is stored under it, as
// for a negative index.
std::string campaign_scenario::path_of(route_id r, int image) const {
  switch (r) {
    case report:
      return standin::backend::path;
    case listing:
      return standin::mapillary::sequences_path;
    case model:
      return standin::mapillary::model_path;
    case image_file:
      return image_paths_.at(static_cast<size_t>(image));
    case creation:
      return openstreetcam::create_path;
    case photo:
      return openstreetcam::photo_path;
    default:
      return openstreetcam::close_path;
  }
}

void campaign_scenario::arrange() {
  sequence_key_ = "CHAOS" + std::to_string(s_.seed) + "_seq";
  images_ = standin::make_images(static_cast<int>(s_.pictures.size()), s_.seed);
  for (size_t i = 0; i < images_.size(); ++i) {
    if (s_.pictures[i].panorama) {
      // Twice as wide as high, the shape of a full equirectangular panorama.
      images_[i].width = 5760;
      images_[i].height = 2880;
    }
  }
  api_.add_sequence(sequence_key_, images_);
  for (size_t i = 0; i < images_.size(); ++i) {
    std::string path = standin::path_of(api_.address_of(images_[i]));
    // The seed comes from the path and the scenario's seed alone, so playing a scenario again asks
    // for the same bytes.
    std::string bytes = standin::make_jpeg(static_cast<size_t>(s_.pictures[i].size),
                                           standin::seed_of(path) ^ s_.seed);
    host_.put(path, bytes);
    image_paths_.push_back(path);
    // Moved only after the host has been given the bytes. expected_ and image_paths_ grow
    // together, so one picture index fits both.
    expected_.push_back(std::move(bytes));
  }
  osc_.shape({.inbound_bytes_per_second = s_.osc_rate});
  host_.shape({.outbound_bytes_per_second = s_.host_rate});

  // Each path's queue: normal answers up to a burst, then the burst.
  std::map<std::string, std::pair<route_id, std::vector<fault>>> queues;
  // Queues are only ever padded up to an offset, so bursts go in by rising offset. One of length 3
  // at offset 2 fills places 2 to 4; a second at offset 4 on the same path then starts at place 5,
  // behind it.
  std::vector<burst> sorted = s_.bursts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const burst& a, const burst& b) { return a.offset < b.offset; });
  for (const burst& b : sorted) {
    std::string path = path_of(b.route, b.image);
    auto& [route, queue] = queues[path];
    route = b.route;
    while (static_cast<int>(queue.size()) < b.offset) queue.push_back(fault{});
    std::string image_bytes = b.image >= 0 ? expected_[static_cast<size_t>(b.image)] : "";
    for (int i = 0; i < b.length; ++i) queue.push_back(make_fault(b, image_bytes));
  }
  // The route is kept beside its queue because service_of() finds the service by route, not by
  // path.
  for (auto& [path, queue] : queues)
    for (const fault& f : queue.second) service_of(queue.first).script(path, f);

  if (!verbose_) return;
  std::ostringstream out;
  out << "seed " << s_.seed << ": " << s_.pictures.size() << " images, links of "
      << static_cast<long>(s_.osc_rate / 1e6) << " MB/s to OpenStreetCam and "
      << static_cast<long>(s_.host_rate / 1e6) << " MB/s from the image host\n";
  for (size_t i = 0; i < s_.pictures.size(); ++i)
    out << "  image " << i << ": " << s_.pictures[i].size << " bytes, " << images_[i].width << "x"
        << images_[i].height << (s_.pictures[i].panorama ? " panorama" : "") << "\n";
  out << "faults:" << (s_.bursts.empty() && s_.net_faults.empty() ? " none" : "") << "\n";
  for (const burst& b : s_.bursts) out << "  " << describe(b) << "\n";
  for (const net_fault& f : s_.net_faults) out << "  run " << f.run << ": " << describe(f) << "\n";
  out << "kills:" << (s_.kills.empty() ? " none" : "") << "\n";
  for (size_t k = 0; k < s_.kills.size(); ++k)
    out << "  run " << k + 1 << ": " << describe(s_.kills[k]) << "\n";
  printed_ << out.str();
}

// Starts one worker and watches it to its end. number counts from 1 and picks the task id, the
// network fault and the time divisor; extra is empty or holds a sequence id and the count to
// resume at; kill may be null.
run_record campaign_scenario::run_once(int number, const std::vector<std::string>& extra,
                                       const kill_plan* kill) {
  run_record rec;
  rec.task = "T" + std::to_string(number);
  rec.args = support::worker_arguments(rec.task, extra, sequence_key_);
  if (extra.size() > 1) rec.resume = std::atoi(extra[1].c_str());

  support::run_options options;
  if (!worker_host.empty()) options.wrapper = {"ip", "netns", "exec", worker_host};
  options.args = rec.args;
  options.cwd = dir_.path();
  options.env = support::worker_environment(backend_.base(), api_.base(), osc_.base(),
                                            std::to_string(pause_divisor));
  options.env["QUORVEL_TEST_TIME_DIVISOR"] = std::to_string(number > fault_runs ? clean_time_divisor
                                                                                : time_divisor);

  // Requests of earlier runs are counted too, so the base is taken before the worker starts: with
  // 7 counted and an nth of 2, the kill is armed at 9. The value routes means that the kill waits
  // for no request.
  size_t base = kill != nullptr && kill->route != routes ? count_of(kill->route) : 0;
  bool fired = false;
  clock_type::time_point due{};
  const net_fault* fault = nullptr;
  // Where several faults name this run, the last one is played.
  for (const net_fault& f : s_.net_faults)
    if (f.run == number) fault = &f;
  bool fault_done = false;
  size_t sent_before = fault != nullptr ? requests_to(fault->party) : 0;
  // max() marks a fault not yet armed; the clock never reaches it, so the test before impose()
  // holds it back.
  clock_type::time_point fault_due = clock_type::time_point::max();
  rec.start = clock_type::now();
  support::child child = support::spawn(options);
  auto watch = [&] {
    // Comes before the kill part, which returns at once when no kill is planned.
    if (fault != nullptr && !fault_done) {
      auto now = clock_type::now();
      if (fault_due == clock_type::time_point::max() &&
          requests_to(fault->party) >= sent_before + static_cast<size_t>(fault->nth))
        fault_due = now + std::chrono::milliseconds(fault->start_ms);
      if (!imposed_ && now >= fault_due) impose(*fault);
      // The length runs from the moment the rules were in force, not from when they were due.
      // Without fault_done the fault would be imposed anew, since its due time stays in the past.
      if (imposed_ && now >= windows_.back().from + std::chrono::milliseconds(fault->length_ms)) {
        lift();
        fault_done = true;
      }
    }
    if (kill == nullptr || rec.killed) return;
    auto now = clock_type::now();
    if (!fired) {
      if (kill->route == routes) {
        fired = true;
        due = rec.start + std::chrono::milliseconds(kill->delay_ms);
      } else if (count_of(kill->route) >= base + static_cast<size_t>(kill->nth)) {
        fired = true;
        due = now + std::chrono::milliseconds(kill->delay_ms);
      }
    }
    if (fired && now >= due) {
      ::kill(child.pid, SIGKILL);
      // Says only that the signal was sent, and keeps it from being sent twice; the exit status
      // decides below whether it counts.
      rec.killed = true;
    }
  };
  rec.outcome = support::finish(child, 300s, watch);
  // A fault outlasting its run ends with it. The run's connections died
  // with it, but a reset or a closing lost on the way leaves the parties'
  // ends open until they time out: they are reset as the worker's end
  // would have.
  lift();
  if (s_.network)
    for (int p = 0; p < parties; ++p) reset_connections(port_of(static_cast<party_id>(p)));
  // What a killed run had sent whole may still be taken up: its run ends
  // once every service has answered all it was sent.
  for (standin::service* s :
       {static_cast<standin::service*>(&backend_), static_cast<standin::service*>(&api_),
        static_cast<standin::service*>(&host_), static_cast<standin::service*>(&osc_)})
    if (!s->wait_quiet()) say("  a service did not take up what the run had sent");
  // Taken after the wait for the services, so the duration printed by play() includes that wait.
  rec.end = clock_type::now();
  // A kill that came after the process had ended on its own does not count.
  if (rec.killed && rec.outcome.status != -SIGKILL) rec.killed = false;
  // kill is not null here: watch sets the flag only past its null check.
  if (rec.killed) rec.kill_text = describe(*kill);
  return rec;
}

std::vector<photo_call> campaign_scenario::photo_calls() const {
  std::vector<photo_call> calls;
  auto requests = osc_.requests();
  auto runs = runs_of(requests);
  for (size_t k = 0; k < requests.size(); ++k) {
    const standin::request& r = requests[k];
    if (r.path != openstreetcam::photo_path) continue;
    photo_call c;
    if (const standin::part* p = r.find_part("sequenceId")) c.sequence = p->content;
    if (const standin::part* p = r.find_part("sequenceIndex"))
      c.index = std::atoi(p->content.c_str());
    c.run = runs[k];
    c.normal_status = r.normal_status;
    // The status alone does not tell a duplicate from another refusal, so the reply text is
    // searched as well.
    c.duplicate_answer = r.normal_status == 400 &&
                         r.normal_reply.find("duplicate entry") != std::string::npos;
    c.kind = r.fault_kind;
    // A scripted fault keeps its own name; "network" is set only on a call without one.
    if (c.kind.empty() && maybe_unheard(openstreetcam_party, r.arrived)) c.kind = "network";
    c.arrived = r.arrived;
    calls.push_back(std::move(c));
  }
  return calls;
}

result campaign_scenario::play() {
  auto started = clock_type::now();
  arrange();
  result res;
  res.seed = s_.seed;
  std::vector<std::string> extra;
  int total_runs = fault_runs + clean_runs;
  for (int number = 1; number <= total_runs; ++number) {
    // Scripted answers that the fault runs did not use up would otherwise still meet the clean
    // runs.
    if (number == fault_runs + 1) {
      // The faults stop.
      backend_.clear_script();
      api_.clear_script();
      host_.clear_script();
      osc_.clear_script();
      say("faults stop");
    }
    // Run 1 takes the first kill plan; with two plans, run 3 and later get none.
    const kill_plan* kill = number <= static_cast<int>(s_.kills.size())
                                ? &s_.kills[static_cast<size_t>(number - 1)]
                                : nullptr;
    std::string line = "run " + std::to_string(number) + ":";
    runs_.push_back(run_once(number, extra, kill));
    // The reference holds until the next push_back, which comes in the next pass.
    run_record& run = runs_.back();
    for (size_t a = 5; a < run.args.size(); ++a) line += " " + run.args[a];
    auto reports = backend_.reports();
    // Points into the local list above, so it must not outlive this pass. The list is not cut to
    // this run: one that got no report acknowledged continues from an earlier run's.
    const standin::report* last = nullptr;
    for (const auto& r : reports)
      if (r.acknowledged) last = &r;
    // The task id is compared because the last acknowledged report may stem from an earlier run.
    run.ended_with_success = last != nullptr && last->task_id == run.task && last->finished == 1 &&
                             last->success == 1;
    line += run.killed ? " killed " + run.kill_text
                       : " status " + std::to_string(run.outcome.status);
    line +=
        ", " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(run.end - run.start).count()) +
        " ms";
    if (last != nullptr)
      line += "; last acknowledged report: " + last->task_id + " " + last->progress_text +
              " finished=" + std::to_string(last->finished) +
              " success=" + std::to_string(last->success);
    say(line);
    // Stands before the break, so the run that ends with success is checked too.
    check(false);
    if (run.ended_with_success) break;
    // The operator continues from the last acknowledged report; without a
    // sequence id there is nothing to continue, so the copy starts afresh.
    extra.clear();
    // A report that names a sequence but no images_uploaded continues at 0.
    if (last != nullptr && !last->progress.value("osc_sequence_id", "").empty())
      extra = {last->progress.value("osc_sequence_id", ""),
               std::to_string(last->progress.value("images_uploaded", 0))};
    // A run cut off from lumicart leaves the figures in its log: its
    // "To continue:" line, used where it knows more than the report.
    if (s_.network && !run.killed) {
      std::string id;
      int count = -1;
      for (const std::string& l : support::split(dir_.read("log/quorvel_" + run.task + ".log"))) {
        auto at = l.find("[main_loop] To continue: ");
        if (at == std::string::npos) continue;
        // The mark is 25 characters long: behind it, "abc 40" gives the id abc and the count 40. A
        // line with "start" or without a number is passed over, and the last usable line wins.
        std::istringstream figures(l.substr(at + 25));
        std::string first;
        int n = -1;
        if (figures >> first >> n && first != "start") {
          id = first;
          count = n;
        }
      }
      // The log wins when the report gave nothing, or when both name the same sequence and the
      // log's count is higher: 14 in the log beats 12 in the report. With differing ids the report
      // stands.
      if (!id.empty() &&
          (extra.empty() || (extra[0] == id && count > std::atoi(extra[1].c_str())))) {
        say("  continued from the log: " + id + " " + std::to_string(count));
        ++continued_from_log_;
        extra = {id, std::to_string(count)};
      }
    }
  }
  check(true);

  res.runs = static_cast<int>(runs_.size());
  for (const auto& run : runs_) res.kills += run.killed;
  for (auto* svc : std::initializer_list<standin::service*>{&backend_, &api_, &host_, &osc_})
    for (const auto& r : svc->requests()) {
      // A kind_of() result of kinds lies outside the counted range, so such a request is left out.
      kind k = kind_of(r.fault_kind);
      if (k != kinds) ++res.faults[k];
    }
  res.orphans = orphans_;
  for (int k = 0; k < net_kinds; ++k) res.network_faults[k] = imposed_kinds_[k];
  res.continued_from_log = continued_from_log_;
  res.repeated_closings = repeated_closings_;
  res.violations = violations_;
  res.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  if (verbose_) {
    std::ostringstream out;
    out << "sequences at the end:\n";
    for (const auto& s : osc_.sequences())
      out << "  " << s.id << ": " << s.photos.size() << " photos, " << s.closings
          << " closings, projection \"" << s.projection << "\"\n";
    printed_ << out.str();
    printed_ << (violations_.empty() ? "no violation\n" : "");
  }
  res.printed = printed_.str();
  return res;
}

}  // namespace chaos
