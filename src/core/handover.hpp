// The hand-over between the download worker (thread_dl) and the upload
// worker (thread_ul): an image downloaded is published, the upload side
// waits for it, uploads it and releases it, and the download side waits for
// room before it fills a further entry. Both workers and the tests that
// play either side go through these routines only.
//
// Who writes what, and with which order (w: written by; r: read by):
//
//   state                         w                   r                   order
//   entry's resolved fields, data thread_dl, before   thread_ul, after    by the flag
//                                 its publish         the flag
//   progress_images_downloaded    thread_dl, first    supervisor, reports release/acquire
//   entry's downloaded flag       thread_dl, second   thread_ul           release/acquire
//   entry's data, freed           thread_ul, first    (none)              by the count
//   progress_images_uploaded      thread_ul, second   thread_dl, link     release/acquire
//                                                     batch, reports
//   thread_dl_running, cleared    thread_dl, last     thread_ul's wait    release/acquire
//
// Before the workers start, the supervisor alone sets both counters to the
// resume index; the start of the workers publishes it.
//
// Why:
// - The count is raised before the flag: whoever sees an entry's flag also
//   sees the count that includes it, so a report never shows an upload that
//   the download count does not cover.
// - The data is freed before the upload count is raised: the download side
//   fills entry i only once the count reaches i - download_ahead, so at most
//   most_images_held entries hold data, not even for a moment more.
// - The upload side's wait reads the download worker's running flag before
//   the entry's flag, so a worker that ended after its last delivery still
//   has it seen.
// - A worker loads its own counter with acquire too: it costs nothing and
//   keeps one reading routine for each counter.
//
// The waits: the upload side looks every 250 ms, and its pause ends at once
// when an image is published, the download worker ends or the workers are
// told to end (wake_pauses of core/pause). The download side polls every
// 250 ms without a time limit of its own; the end of the run ends it.
#pragma once

#include <cstdint>

#include "core/state.hpp"

namespace quorvel {

// The bounds. A call for download links names up to link_batch pending
// entries and is made only once the entry it needs is at most
// link_look_ahead places beyond the upload position; no file is fetched
// more than download_ahead places beyond it, whatever addresses a failed
// call left behind.
constexpr int32_t link_batch = 10;
constexpr int32_t link_look_ahead = 5;
constexpr int32_t download_ahead = link_look_ahead + link_batch - 1;
constexpr int32_t most_images_held = download_ahead + 1;  // 15

// thread_dl: entry index holds its file; it is counted, then flagged, and
// a waiting upload side is woken.
void publish_image(run_state& run, int32_t index);

// thread_dl: true once the uploads have come within ahead places of entry
// index; false once the workers are told to end.
bool wait_for_room(const run_state& run, int32_t index, int32_t ahead);

// thread_ul: true once entry index is published; false when the download
// worker ended without it or the workers are told to end. The first look
// comes without a pause.
bool wait_for_image(const run_state& run, int32_t index);

// thread_ul: entry index is uploaded; its data is freed, then the upload
// count moves past it.
void release_image(run_state& run, int32_t index);

// The flag and the counters, as every thread reads them (acquire).
bool image_published(const run_state& run, int32_t index);
int32_t images_downloaded(const run_state& run);
int32_t upload_position(const run_state& run);

}  // namespace quorvel
