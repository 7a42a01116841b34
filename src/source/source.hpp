// The Mapillary side of the copy: listing, link resolution, download and
// the download worker, each a request whose reply source/parse.hpp reads.
// Each operation hands its failure up; the caller decides what of it the
// run reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/outcome.hpp"
#include "core/state.hpp"
#include "http/handles.hpp"

namespace quorvel {

// The memory the image table may take at its largest, every entry resolved
// with an address of 255 bytes (held beside the entry, in a heap block of
// 272: 256 and the allocator's header), and the most images a listing may
// name so that it stays within it; a listing of more is refused before
// anything is held for it.
inline constexpr size_t image_table_budget = 64 * 1024 * 1024;
inline constexpr size_t resolved_entry_bytes = sizeof(image_entry) + 272;
inline constexpr int32_t listing_ceiling = static_cast<int32_t>(image_table_budget /
                                                                resolved_entry_bytes);

// Lists the sequence of the run's request into its image table.
outcome get_mapillary_image_list(run_state& run, http_handle* handle);

// Resolves address, capture time and size of up to batch_size pending
// entries from the upload position on.
outcome mapillary_get_download_links(run_state& run, http_handle* handle, int32_t batch_size);

// Downloads entry index into its data and checks the JPEG signature.
outcome mapillary_download(run_state& run, http_handle* handle, int32_t index);

// The download worker, with the Mapillary handle, which stays the caller's.
void thread_dl(run_state& run, http_handle* mapillary);

}  // namespace quorvel
