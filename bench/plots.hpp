// The plots of the regimes and of the capacity rows, drawn by gnuplot into
// the output directory (the data stay there when gnuplot fails).
#pragma once

#include <vector>

#include "capacity.hpp"
#include "options.hpp"
#include "regimes.hpp"

namespace bench {

void write_plot(const options& opt, const std::vector<result>& results);
void write_capacity_plot(const options& opt, const std::vector<capacity_row>& rows);

}  // namespace bench
