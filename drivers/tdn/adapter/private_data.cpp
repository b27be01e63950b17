#include "adapter/private_data.h"

#include <cstring>

namespace tdn {

UINT PrivateDataChecksum(const void* record, UINT words) {
    const BYTE* bytes = static_cast<const BYTE*>(record);
    UINT sum = 0;
    for (UINT i = 0; i < words; ++i) {
        UINT word;
        std::memcpy(&word, bytes + SIZE_T(i) * 4, sizeof word);
        sum += i ^ word;
    }
    return sum;
}

void SealPrivateDataTrailer(PrivateDataTrailer* trailer) {
    trailer->Checksum = 0;
    trailer->Checksum = PrivateDataChecksum(trailer);
}

void SealPrivateDataHeader(PrivateDataHeader* header) {
    header->Checksum = 0;
    header->Checksum = PrivateDataChecksum(header);
}

}  // namespace tdn
