// The worker process: start-up, supervision of the two workers, verdict.
#pragma once

namespace quorvel {

// Runs one migration task from its command line; returns the exit status.
int run_worker(int argc, char** argv);

}  // namespace quorvel
