// The plots of the regimes and of the capacity rows, drawn by gnuplot.
#include "plots.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace bench {

namespace {

// Turns measured results into gnuplot charts: each plot function writes a table of numbers, then a
// script that reads it, then runs gnuplot on the script to draw a PNG, all in the output
// directory. The order matters, and so do the inner blocks: leaving a block closes its stream, so
// both files are flushed before gnuplot opens them. The scripts pick columns by number, so a
// change to a table's columns must be matched in the plot command below it. Rates are divided by
// 1e6 on the way out, from bytes to megabytes.
std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

}  // namespace

void write_plot(const options& opt, const std::vector<result>& results) {
  fs::path data = opt.out / "bench.dat", script = opt.out / "bench.gp", png = opt.out / "bench.png";
  {
    std::ofstream out(data);
    // gnuplot skips a line that begins with '#', so the heading serves readers only. The regime
    // name is column 1 and becomes the tick label; a blank in a name would shift the numbers after
    // it.
    out << "# regime bound copy sequential\n";
    for (const result& r : results)
      out << r.shape.name << ' ' << r.bound << ' ' << r.copy << ' ' << r.sequential << '\n';
  }
  {
    std::ofstream out(script);
    // Cluster i is centred on x = i, so three results need the range -0.6 to 2.6. Three bars and a
    // gap of one bar make each bar a quarter wide: the second sits at $0, the row number, and the
    // third at $0+0.25, which is where their two labels go.
    out << "set terminal pngcairo size 960,560 font 'sans,11'\n"
        << "set output '" << png.string() << "'\n"
        << "set title 'Copy of " << opt.images << " images of "
        << fixed(static_cast<double>(opt.size) / 1e6, 2) << " MB, " << opt.latency.count()
        << " ms per request (figures above the bars: bound / time)'\n"
        << "set xrange [-0.6:" << static_cast<double>(results.size()) - 0.4 << "]\n"
        << "set ylabel 'seconds'\nset yrange [0:*]\nset grid ytics\n"
        << "set style data histograms\nset style histogram clustered gap 1\n"
        << "set style fill solid 0.85 border -1\nset boxwidth 0.9\nset key top left\n"
        << "plot '" << data.string()
        << "' using 2:xtic(1) title 'lower bound of the pipeline' lc rgb '#8c8c8c', \\\n"
        << "     '' using 3 title 'quorvel (first link request to closing)' lc rgb '#2b6cb0', \\\n"
        << "     '' using 4 title 'sequential copy with curl' lc rgb '#d69e2e', \\\n"
        << "     '' using 0:3:(sprintf('%.3f', $2/$3)) with labels offset 0,0.8 notitle, \\\n"
        << "     '' using ($0+0.25):4:(sprintf('%.3f', $2/$4)) with labels offset 0,0.8 notitle\n";
  }
  // The single quotes keep a path with blanks together as one shell word. A failure is only
  // printed, so the caller goes on and learns nothing of it.
  if (std::system(("gnuplot '" + script.string() + "'").c_str()) != 0)
    std::cerr << "gnuplot failed; the data are in " << data << "\n";
}

void write_capacity_plot(const options& opt, const std::vector<capacity_row>& rows) {
  fs::path data = opt.out / "capacity.dat", script = opt.out / "capacity.gp",
           png = opt.out / "capacity.png";
  one_at_a_time bound = one_at_a_time_bound(opt);
  {
    std::ofstream out(data);
    out << "# workers aggregate_MBps link_MBps bound_MBps\n";
    // The last column grows with the workers until the link is full: at 2 MB/s per worker on a
    // 12.5 MB/s link, four workers give 8, while eight would give 16 and are cut to 12.5.
    for (const capacity_row& r : rows)
      out << r.workers << ' ' << r.aggregate / 1e6 << ' ' << link_bound(opt) / 1e6 << ' '
          << std::min(r.workers * bound.rate, link_bound(opt)) / 1e6 << '\n';
  }
  {
    std::ofstream out(script);
    // The rows must not be empty, and the last must hold the largest worker count, for the x range
    // ends at 1.25 times it (16 workers give 20). The range starts at 0.8 because a logarithmic
    // axis cannot reach zero. The title is in double quotes so that gnuplot reads its \n as a line
    // break.
    out << "set terminal pngcairo size 960,560 font 'sans,11'\n"
        << "set output '" << png.string() << "'\n"
        << "set title \"Workers at once on one link of " << fixed(link_bound(opt) / 1e6, 1)
        << " MB/s; " << opt.photo_time.count() << " ms per photo, " << opt.file_time.count()
        << " ms per file\\n"
        << opt.capacity_images << " images of "
        << fixed(static_cast<double>(opt.capacity_size) / 1e6, 2)
        << " MB for each worker (labels: share of the link)\"\n"
        << "set xlabel 'workers at once'\nset ylabel 'MB/s of photos, all workers'\n"
        << "set logscale x 2\nset xrange [0.8:" << rows.back().workers * 1.25 << "]\n"
        << "set yrange [0:" << link_bound(opt) / 1e6 * 1.2 << "]\nset grid\nset key bottom right\n"
        << "plot '" << data.string() << "' using 1:3 with lines dt 2 lw 2 lc rgb '#8c8c8c' "
        << "title 'the shared link', \\\n"
        << "     '' using 1:4 with lines lw 1 lc rgb '#d69e2e' "
        << "title 'bound: one request at a time per worker, at most the link', \\\n"
        << "     '' using 1:2 with linespoints lw 2 pt 7 lc rgb '#2b6cb0' title 'quorvel', \\\n"
        << "     '' using 1:2:(sprintf('%.2f', $2/$3)) with labels offset 0,1 notitle\n";
  }
  if (std::system(("gnuplot '" + script.string() + "'").c_str()) != 0)
    std::cerr << "gnuplot failed; the data are in " << data << "\n";
}

}  // namespace bench
