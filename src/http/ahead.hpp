// A connection made ahead of a handle's first request, while its thread
// waits for something else, so that the request need not wait for the
// handshake. Nothing is sent on it before that request, which goes out on
// the wire exactly as it would on a connection of libcurl's own.
#pragma once

#include <memory>
#include <string>

#include "http/handles.hpp"

namespace quorvel {

// Begins a TCP connection to the host and port of url (scheme://host[:port])
// without waiting for it; null when the address cannot be had.
std::unique_ptr<ahead_connection> connect_ahead(const std::string& url);

// The first connection that handle opens to the address of ahead takes it,
// if its handshake is done by then; otherwise libcurl connects as ever, and
// an unused connection is closed with the handle. A null ahead changes
// nothing. Only for the handles of the copy's parties (see socket_options).
void give_ahead(http_handle* handle, std::unique_ptr<ahead_connection> ahead);

}  // namespace quorvel
