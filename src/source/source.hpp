// The Mapillary side of the copy: listing, link resolution, download and
// the download worker, each a request whose reply source/parse.hpp reads.
#pragma once

#include <cstdint>

#include "http/handles.hpp"

namespace quorvel {

// Lists the source sequence into images; false with last_error set.
bool get_mapillary_image_list(http_handle* handle);

// Resolves address, capture time and size of up to batch_size pending
// entries from the upload position on.
bool mapillary_get_download_links(http_handle* handle, int32_t batch_size);

// Downloads entry index into its data and checks the JPEG signature.
bool mapillary_download(http_handle* handle, int32_t index);

// Download worker; arg is the Mapillary handle, which stays the caller's.
void* thread_dl(void* arg);

}  // namespace quorvel
