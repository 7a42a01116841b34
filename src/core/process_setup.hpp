// The set-up of the process before anything else runs.
#pragma once

namespace quorvel {

// The first call of main. SIGPIPE is ignored, so that a standard output
// whose reader has gone fails its writes quietly instead of ending the run;
// descriptors 0 to 2 that are closed are opened on /dev/null, so that the
// log file never takes the place of a standard stream; standard output is
// unbuffered, so that each line leaves in the single write of log(), and
// the way to write it without waiting is chosen.
void prepare_process();

}  // namespace quorvel
