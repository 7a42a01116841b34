// The two workers as the main thread sees them: their start, their end,
// and the end of the process, which never runs beside one of them.
#pragma once

#include "http/handles.hpp"

namespace quorvel {

// Starts the download worker with the Mapillary handle, which is then the
// end of the process's to free, and the upload worker. A worker that
// cannot start counts as one that ended at once.
void start_workers(http_handle_ptr mapillary);

// Tells both workers to end and waits for them, at most 15 s: a request in
// flight is aborted, a pause at hand (at most 5 s) is waited out. Once it
// has returned, the counters, the texts and the flags no longer change,
// unless a worker did not end in time (logged). Later calls return at once.
void end_workers();

// Ends the process with status once both workers are joined, with every
// handle freed and the library cleaned up. Standard output is flushed
// first. A worker that did not end in time keeps its handle and the
// library: the process then ends without running static destructors.
[[noreturn]] void end_process(int status);

}  // namespace quorvel
