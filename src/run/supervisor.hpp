// The worker process: start-up, supervision of the two workers, verdict.
#pragma once

namespace quorvel {

// Runs one migration task from its command line; returns the exit status.
int run_worker(int argc, char** argv);

// Ends the process with status. Standard output is flushed first; while a
// worker still runs, the process ends without running static destructors,
// so that nothing the worker can still touch is torn down under it.
[[noreturn]] void end_process(int status);

}  // namespace quorvel
