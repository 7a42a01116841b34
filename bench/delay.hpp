// The delay rows. The worker runs on one host of scripts/netrig's network,
// the stand-ins on the other, a round trip of twice the delay between
// them. Each row sets the whole run, from the start of the process to its
// exit, against the serial bound of the design and against the curl tool
// doing the requests of that bound one after another, one connection to
// each party, in the same network right after the worker.
//
// The serial bound: what the specified order leaves on the critical path
// once every connection is made ahead and the bytes move at the link's
// rates. The first contact, the listing, the report after it, the first
// model query, the first download, the creation, the report that names the
// new sequence, every photo, the closing and the final report each wait for
// the one before: 9 round trips, the first file at the downlink's rate, and
// for each photo a round trip and its bytes at the uplink's rate. TCP's slow
// start on each new connection is left out: no order of requests can avoid
// it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "options.hpp"

namespace bench {

struct delay_row {
  int delay_ms = 0, images = 0;
  double bound = 0, whole = 0, curl = 0;
  double tcp_bound = 0;             // the bound with what TCP adds that no client hides
  double ping = 0, ping_bound = 0;  // the measured round trip, and the bound at it
  double curl_all = 0;              // curl doing every request of the worker's run
  size_t worker_connections = 0;    // the most that one party saw from the worker
  long curl_connections = 0;        // connections curl made in all
  bool complete = false;
};

double delay_bound(const options& opt, double rtt, int n);
// The serial bound plus what TCP itself costs that no order of requests
// hides: the handshakes with lumicart and with the image host, and the
// slow start of the first image and of the first photo.
double tcp_delay_bound(const options& opt, double rtt, int n);
// The time that slow start adds to sending bytes at rate over a round
// trip rtt, beyond bytes / rate, on a new connection: windows of ten
// segments, doubling each round trip, until one fills the path.
double slow_start_cost(double bytes, double rate, double rtt);

delay_row measure_delay(const options& opt, int delay_ms, int n, const std::string& worker_ns,
                        const std::string& worker_address);

void print_delay_rows(const options& opt, int delay_ms, int jitter_ms,
                      const std::vector<delay_row>& rows);

}  // namespace bench
