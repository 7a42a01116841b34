// The table at the end of a campaign: runs, kills, faults by kind,
// orphaned sequences and violations with their seeds.
#pragma once

#include <vector>

#include "chaos/campaign.hpp"

namespace chaos {

void print_table(const std::vector<result>& results, double seconds);

}  // namespace chaos
