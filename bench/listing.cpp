// The listing rows: a worker's peak memory for the largest listing it takes.
#include "listing.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "sampler.hpp"
#include "services.hpp"
#include "source/source.hpp"

namespace bench {

namespace {

// A worker whose listing names n images; once it has listed them its link
// requests are refused, the first after two seconds so that the sampler
// sees the worker with its table, and the run ends there.
listing_row measure_listing(const options& opt, const std::string& name, int n) {
  services s(n, 1000);
  // The refusal is a plain HTTP 500 with a JSON body. The delayed one below is a copy of it, so
  // the two differ in timing alone.
  standin::fault refused = standin::fault::reply(500, "{\"message\":\"refused\"}",
                                                 "application/json");
  standin::fault late = refused;
  late.delay = std::chrono::seconds(2);
  // The slow refusal has to be queued ahead of the hundred immediate ones, or the first link
  // request would be answered at once and the worker could exit before a sample catches its table.
  s.api.script(standin::mapillary::model_path, late);
  s.api.script(standin::mapillary::model_path, refused, 100);
  std::vector<std::string> env;
  for (const auto& [key, value] : s.worker_options({}, "1000").env)
    env.push_back(key + "=" + value);

  listing_row row;
  row.name = name;
  row.images = n;
  row.reply_bytes = s.api.listing_json(sequence_key).size();
  worker_run run = run_worker(opt, opt.out / "runs" / ("listing-" + name), worker_args(name), env);
  row.max_rss_kib = run.max_rss_kib;
  // Success is read from the log and not from the exit status, because the run ends in refused
  // link requests even when the listing itself was accepted.
  row.parsed = read_text(run.dir / "stdout.txt").find("[sequence] Parsed") != std::string::npos;
  return row;
}

}  // namespace

std::vector<listing_row> measure_listings(const options& opt) {
  const int ceiling = quorvel::listing_ceiling;
  // A braced list is evaluated left to right, so the three workers run one after another and never
  // share the machine's memory. The one-image row must stay first, as print_listings subtracts it
  // from the others.
  std::vector<listing_row> rows = {measure_listing(opt, "one-image", 1),
                                   measure_listing(opt, "at-the-ceiling", ceiling),
                                   measure_listing(opt, "past-the-ceiling", ceiling + 1)};
  // The expected pattern is yes, yes, no; with any other the peaks would not describe the ceiling,
  // so no table is printed.
  if (!rows[0].parsed || !rows[1].parsed || rows[2].parsed)
    throw std::runtime_error("a listing was taken or refused against its ceiling; see " +
                             (opt.out / "runs").string());
  return rows;
}

void print_listings(const std::vector<listing_row>& rows) {
  // The shift by 20 turns bytes into whole MiB, dropping any remainder.
  std::printf(
      "\nlisting ceiling %d images: a table budget of %zu MiB at %zu bytes an entry resolved "
      "(%zu bytes in the table, the rest its address)\n\n",
      quorvel::listing_ceiling, quorvel::image_table_budget >> 20, quorvel::resolved_entry_bytes,
      sizeof(quorvel::image_entry));
  std::printf("%-18s %8s %9s %8s %8s %s\n", "listing", "images", "reply", "peakRSS", "over",
              "taken");
  std::printf("%-18s %8s %9s %8s %8s\n", "", "", "MB", "MiB", "MiB");
  // The first row is the base, so rows must not be empty, and its own "over" column reads 0.0.
  // Replies are shown in decimal MB and memory in binary MiB: 2,500,000 bytes print as 2.5, 10,240
  // KiB as 10.0.
  long base = rows.front().max_rss_kib;
  for (const listing_row& r : rows)
    std::printf("%-18s %8d %9.1f %8.1f %8.1f %s\n", r.name.c_str(), r.images,
                static_cast<double>(r.reply_bytes) / 1e6,
                static_cast<double>(r.max_rss_kib) / 1024.0,
                static_cast<double>(r.max_rss_kib - base) / 1024.0, r.parsed ? "yes" : "no");
  std::printf(
      "\npeakRSS: the worker's VmHWM; over: above the one-image listing (the reply, the reader's "
      "copy of the listed fields, the table)\n");
}

}  // namespace bench
