/*
 * Sorts 32-byte blobs in place through a BlobSequence laid over the raw bytes, with the vector
 * form forwarding to the pointer form.
 */
#include "core/collections/full_text/sort_signatures.hpp"

#include <algorithm>

#include "core/utils/blob_sort.hpp"

namespace tvx
{

    void sortSignatures(std::vector<std::byte> &bytes) { sortSignatures(bytes.data(), bytes.data() + bytes.size()); }

    void sortSignatures(std::byte *first, std::byte *last)
    {
        BlobSequence<32> blobs(first, last);
        std::sort(blobs.begin(), blobs.end());
    }

}
