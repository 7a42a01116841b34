/*
 * Adds up the results of a campaign and prints them to stdout as one table. A single pass over the
 * results fills the totals and a map from invariant number to seeds. The rows are then printed
 * from those, the number of results and the elapsed seconds.
 */
#include "chaos/report.hpp"

#include <cstdio>
#include <map>
#include <set>

namespace chaos {

void print_table(const std::vector<result>& results, double seconds) {
  long runs = 0, kills = 0, orphans = 0, repeated = 0, faults[kinds] = {};
  long network[net_kinds] = {}, from_log = 0;
  std::map<int, std::vector<uint64_t>> by_invariant;
  for (const auto& r : results) {
    runs += r.runs;
    kills += r.kills;
    orphans += r.orphans;
    repeated += r.repeated_closings;
    for (int k = 0; k < kinds; ++k) faults[k] += r.faults[k];
    for (int k = 0; k < net_kinds; ++k) network[k] += r.network_faults[k];
    from_log += r.continued_from_log;
    // Lists a seed once per invariant: three violations of 2 and one of 5 in a scenario add its
    // seed once to each list, so a list's size counts scenarios, not violations.
    std::set<int> hit;
    for (const auto& v : r.violations)
      if (hit.insert(v.invariant).second) by_invariant[v.invariant].push_back(r.seed);
  }
  // Indexed by invariant number; the empty entry 0 keeps each text at its own number.
  const char* invariants[] = {"",
                              "1 photos at their own index, byte for byte",
                              "2 no photo stored twice",
                              "3 acknowledged reports true",
                              "4 success means complete and closed",
                              "5 logs of whole lines, as printed",
                              "6 complete and closed once the faults stop"};
  std::printf("\n%-44s %8zu\n", "scenarios", results.size());
  std::printf("%-44s %8ld\n", "runs", runs);
  std::printf("%-44s %8ld\n", "kills", kills);
  long total = 0;
  for (long count : faults) total += count;
  std::printf("%-44s %8ld\n", "faults injected", total);
  for (int k = 0; k < kinds; ++k) std::printf("  %-42s %8ld\n", kind_names[k], faults[k]);
  long imposed = 0;
  for (long count : network) imposed += count;
  // With no network fault imposed, this whole block is left out, the count of runs continued from
  // the log included.
  if (imposed > 0) {
    std::printf("%-44s %8ld\n", "network faults imposed", imposed);
    for (int k = 0; k < net_kinds; ++k)
      std::printf("  %-42s %8ld\n", net_kind_names[k], network[k]);
    std::printf("%-44s %8ld\n", "runs continued from the log", from_log);
  }
  std::printf("%-44s %8ld\n", "orphans (sequences no report named)", orphans);
  std::printf("%-44s %8ld\n", "closings repeated after a lost reply or kill", repeated);
  std::printf("violations\n");
  for (int i = 1; i <= 6; ++i) {
    // An invariant without violations gets an empty list here, so its row still prints, with 0.
    const auto& seeds = by_invariant[i];
    std::printf("  %-42s %8zu", invariants[i], seeds.size());
    // With 23 seeds, the row shows the count 23, the first 20 in the order of the results, then
    // ",...".
    for (size_t k = 0; k < seeds.size() && k < 20; ++k)
      std::printf("%s%llu", k == 0 ? "  seeds " : ",", static_cast<unsigned long long>(seeds[k]));
    if (seeds.size() > 20) std::printf(",...");
    std::printf("\n");
  }
  std::printf("%-44s %8.0f\n", "seconds", seconds);
}

}  // namespace chaos
