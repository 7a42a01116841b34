// The six invariants, each its own check over what the services hold.
#include <algorithm>
#include <tuple>

#include "chaos/campaign.hpp"
#include "standins/digest.hpp"

namespace chaos {

// Checks the invariants on what the services hold now. The last one, and
// the count of orphans, only at the end.
void campaign_scenario::check(bool final) {
  holdings now;
  now.count = static_cast<int>(expected_.size());
  now.reports = backend_.reports();
  now.sequences = osc_.sequences();
  for (const auto& s : now.sequences) now.by_id[s.id] = &s;
  for (const auto& r : now.reports)
    if (r.acknowledged && !r.progress.value("osc_sequence_id", "").empty())
      now.named.insert(r.progress.value("osc_sequence_id", ""));
  now.calls = photo_calls();

  check_placement(now);
  check_nothing_sent_again(now);
  check_reports_true(now);
  check_success_complete(now);
  check_logs();
  if (!final) return;
  check_ending(now);
  for (const auto& s : now.sequences)
    if (!now.named.contains(s.id)) ++orphans_;
}

// 1: placement, and one named sequence at most.
void campaign_scenario::check_placement(const holdings& now) {
  for (const auto& s : now.sequences)
    for (const auto& [index, p] : s.photos) {
      if (index < 0 || index >= now.count) {
        flag(1, "sequence " + s.id + " holds a photo at index " + std::to_string(index));
        continue;
      }
      if (p.digest != standin::digest_of(expected_[static_cast<size_t>(index)]))
        flag(1, "sequence " + s.id + " holds other bytes at index " + std::to_string(index));
      if (p.filename != images_[static_cast<size_t>(index)].key + ".jpg")
        flag(1, "sequence " + s.id + " holds " + p.filename + " at index " + std::to_string(index));
    }
  if (now.named.size() > 1) {
    std::string ids;
    for (const auto& id : now.named) ids += " " + id;
    flag(1, "acknowledged reports name more than one sequence:" + ids);
  }
}

// 2: within one run, nothing sent again once stored; nothing below the
// resume index.
void campaign_scenario::check_nothing_sent_again(const holdings& now) {
  std::map<std::tuple<int, std::string, int>, bool> settled;
  for (const auto& c : now.calls) {
    if (c.run < 0) continue;
    const run_record& run = runs_[static_cast<size_t>(c.run)];
    if (c.index < run.resume)
      flag(2, run.task + " sent photo " + std::to_string(c.index) + " below its resume index " +
                  std::to_string(run.resume));
    auto key = std::make_tuple(c.run, c.sequence, c.index);
    if (settled[key])
      flag(2, run.task + " sent photo " + std::to_string(c.index) +
                  " again after the service had answered that it holds it");
    // The worker was told: the service's whole answer reached it. A status
    // 200 with a page or half an answer in place of the service's tells
    // nothing, and the photo is sent again.
    bool whole = c.kind.empty() || c.kind == kind_names[duplicate];
    if (whole && (c.normal_status == 200 || c.duplicate_answer)) settled[key] = true;
  }

  // 2 as the destination sees it: one request at most stored each photo as
  // new; every later one was answered as a duplicate.
  std::map<std::pair<std::string, int>, int> stores;
  for (const auto& c : now.calls)
    if (c.normal_status == 200 && ++stores[{c.sequence, c.index}] == 2)
      flag(2, "photo " + std::to_string(c.index) + " of sequence " + c.sequence +
                  " was stored as new twice");
}

// 3: every acknowledged report is true of the destination.
void campaign_scenario::check_reports_true(const holdings& now) {
  for (const auto& r : now.reports) {
    if (!r.acknowledged) continue;
    int uploaded = r.progress.value("images_uploaded", 0);
    std::string id = r.progress.value("osc_sequence_id", "");
    if (uploaded <= 0) continue;
    auto it = now.by_id.find(id);
    if (it == now.by_id.end()) {
      flag(3, r.task_id + " reported " + std::to_string(uploaded) + " uploaded in sequence \"" +
                  id + "\", which does not exist");
      continue;
    }
    for (int i = 0; i < uploaded && i < now.count; ++i)
      if (!it->second->photos.contains(i)) {
        flag(3, r.task_id + " reported " + std::to_string(uploaded) + " uploaded in " + id +
                    ", which lacks photo " + std::to_string(i));
        break;
      }
    if (uploaded > now.count)
      flag(3, r.task_id + " reported " + std::to_string(uploaded) + " of " +
                  std::to_string(now.count) + " images uploaded");
  }
}

// 4: success only for a complete, closed sequence.
void campaign_scenario::check_success_complete(const holdings& now) {
  for (const auto& r : now.reports) {
    if (r.finished != 1 || r.success != 1) continue;
    std::string id = r.progress.value("osc_sequence_id", "");
    auto it = now.by_id.find(id);
    if (it == now.by_id.end() || static_cast<int>(it->second->photos.size()) != now.count)
      flag(4, r.task_id + " reported success, but sequence \"" + id + "\" lacks photos");
    else if (it->second->closings == 0)
      flag(4, r.task_id + " reported success, but sequence " + id + " was never closed");
  }
}

// 5: whole lines; a run that was not killed wrote what it printed.
void campaign_scenario::check_logs() {
  for (const auto& run : runs_) {
    std::string log = dir_.read("log/quorvel_" + run.task + ".log");
    if (!dir_.exists("log/quorvel_" + run.task + ".log")) {
      // Killed before it could open one.
      if (!run.killed) flag(5, run.task + " left no log file");
    } else if (!log.empty() &&
               log.compare(log.size() - std::min<size_t>(2, log.size()), 2, "\r\n") != 0)
      flag(5, run.task + "'s log ends inside a line");
    if (!run.killed && run.outcome.out != log)
      flag(5, run.task + "'s log (" + std::to_string(log.size()) +
                  " bytes) differs from what it printed (" +
                  std::to_string(run.outcome.out.size()) + " bytes)");
  }
}

// 6: the scenario ended with every photo stored, the sequence closed,
// and no closing repeated without a reason.
void campaign_scenario::check_ending(const holdings& now) {
  for (const auto& run : runs_)
    if (run.outcome.timed_out) flag(6, run.task + " did not end within 300 s");
  bool ended = !runs_.empty() && runs_.back().ended_with_success;
  if (!ended) flag(6, "no run ended with an acknowledged report of success");
  std::string id = now.named.empty() ? std::string() : *now.named.begin();
  auto it = now.by_id.find(id);
  if (it == now.by_id.end()) {
    flag(6, "no sequence was named by an acknowledged report");
  } else {
    if (static_cast<int>(it->second->photos.size()) != now.count)
      flag(6, "sequence " + id + " holds " + std::to_string(it->second->photos.size()) + " of " +
                  std::to_string(now.count) + " photos");
    // Closings acted on, in order, with their runs.
    std::vector<standin::request> closes;
    std::vector<int> close_runs;
    auto all = osc_.requests();
    auto all_runs = runs_of(all);
    for (size_t k = 0; k < all.size(); ++k) {
      const auto& r = all[k];
      if (r.path != openstreetcam::close_path || r.normal_status != 200) continue;
      auto form = standin::decode_form(r.body);
      auto sent = form.find("sequenceId");
      if (sent == form.end() || sent->second != id) continue;
      closes.push_back(r);
      close_runs.push_back(all_runs[k]);
    }
    if (closes.empty()) flag(6, "sequence " + id + " was never closed");
    for (size_t c = 0; c < closes.size(); ++c) {
      std::set<int> stored;
      for (const auto& call : now.calls)
        if (call.sequence == id && call.arrived < closes[c].arrived &&
            (call.normal_status == 200 || call.duplicate_answer))
          stored.insert(call.index);
      if (static_cast<int>(stored.size()) < now.count)
        flag(6, "sequence " + id + " was closed holding " + std::to_string(stored.size()) + " of " +
                    std::to_string(now.count) + " photos");
      if (c == 0) continue;
      const auto& before = closes[c - 1];
      int run = close_runs[c - 1];
      // A page or half an answer in place of the service's is no answer.
      bool reply_lost = before.fault_kind == kind_names[lost] ||
                        before.fault_kind == kind_names[truncated] ||
                        before.fault_kind == kind_names[malformed] ||
                        maybe_unheard(openstreetcam_party, before.arrived);
      bool run_broke = run < 0 || runs_[static_cast<size_t>(run)].killed ||
                       !runs_[static_cast<size_t>(run)].ended_with_success;
      if (reply_lost || run_broke) ++repeated_closings_;
      else flag(6, "sequence " + id + " was closed again although its closing had been answered");
    }
  }
}

}  // namespace chaos
