// The signals that stop a run: the first asks for a stop, a second ends
// the process at once.
#pragma once

namespace quorvel {

// Takes SIGTERM, SIGINT and SIGHUP, each unless the parent ignores it.
void take_stop_signals();

// True once a stop signal has come; its number is in stop_signal.
bool stop_requested();

}  // namespace quorvel
