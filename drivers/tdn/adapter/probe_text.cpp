// Text and registry helpers of the probe: conversions with truncation, the runtime's registry
// query and direct reads of the driver key.
#include "base/byte_fields.h"
#include "base/heap.h"
#include "adapter/probe.h"

#include <cstring>

namespace tdn {
namespace {

size_t WideLength(const WCHAR* s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n]) ++n;
    return n;
}

bool IsHighSurrogate(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }

// Narrow bytes needed for the first n units; 0 on a conversion error.
int NarrowBytes(const WCHAR* src, size_t n) {
    return WideCharToMultiByte(CP_ACP, 0, src, int(n), nullptr, 0, nullptr, nullptr);
}

// Widens text into dst (room units, the zero included), cut to fit; a conversion error leaves
// dst empty. Returns the units written (without the zero).
size_t WidenTruncated(const char* src, WCHAR* dst, size_t room) {
    if (room == 0) return 0;
    dst[0] = 0;
    size_t length = src ? std::strlen(src) : 0;
    if (length == 0 || length > 0x7FFFFFFF) return 0;
    int needed = MultiByteToWideChar(CP_ACP, 0, src, int(length), nullptr, 0);
    if (needed <= 0) return 0;
    if (size_t(needed) < room) {
        int written = MultiByteToWideChar(CP_ACP, 0, src, int(length), dst, needed);
        if (written <= 0) return 0;
        dst[written] = 0;
        return size_t(written);
    }
    auto* whole = static_cast<WCHAR*>(PrivateHeapAlloc(SIZE_T(needed) * sizeof(WCHAR)));
    if (!whole) return 0;
    size_t kept = 0;
    if (MultiByteToWideChar(CP_ACP, 0, src, int(length), whole, needed) == needed) {
        kept = room - 1;
        if (kept > 0 && IsHighSurrogate(whole[kept - 1])) --kept;
        std::memcpy(dst, whole, kept * sizeof(WCHAR));
    }
    dst[kept] = 0;
    PrivateHeapFree(whole);
    return kept;
}

}  // namespace

bool NarrowTruncated(const WCHAR* src, size_t srcChars, char* dst, size_t dstSize) {
    if (!dst || dstSize == 0) return false;
    dst[0] = 0;
    if (!src) return true;
    size_t length = WideLength(src, srcChars);
    if (length == 0) return true;
    if (length > 0x7FFFFFFF) return false;
    int needed = NarrowBytes(src, length);
    if (needed <= 0) return false;
    size_t units = length;
    if (size_t(needed) >= dstSize) {
        // The longest prefix of whole characters that fits: the byte count grows with the
        // prefix, so a binary search finds it.
        size_t lo = 0, hi = length;
        while (lo < hi) {
            size_t mid = lo + (hi - lo + 1) / 2;
            int bytes = NarrowBytes(src, mid);
            if (bytes > 0 && size_t(bytes) < dstSize) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        units = lo;
        if (units > 0 && IsHighSurrogate(src[units - 1])) --units;
        if (units == 0) return true;
    }
    int written = WideCharToMultiByte(CP_ACP, 0, src, int(units), dst, int(dstSize - 1), nullptr, nullptr);
    if (written <= 0) {
        dst[0] = 0;
        return false;
    }
    dst[written] = 0;
    return true;
}

bool CopyTerminatedField(const char* field, size_t fieldSize, char* dst, size_t dstSize) {
    if (!dst || dstSize == 0) return false;
    dst[0] = 0;
    if (!field) return false;
    const void* end = std::memchr(field, 0, fieldSize);
    if (!end) return false;
    size_t length = size_t(static_cast<const char*>(end) - field);
    if (length >= dstSize) length = dstSize - 1;
    std::memcpy(dst, field, length);
    dst[length] = 0;
    return true;
}

bool CopyDriverKeyPath(const KmdAdapterInfo* block, WCHAR* out) {
    out[0] = 0;
    // The block lies in a byte buffer: read the field unit by unit.
    const BYTE* field = reinterpret_cast<const BYTE*>(block) + offsetof(KmdAdapterInfo, DriverKeyPath);
    for (UINT i = 0; i < kDriverKeyPathChars; ++i) {
        WCHAR c;
        std::memcpy(&c, field + 2 * i, sizeof c);
        if (c == 0) {
            std::memcpy(out, field, 2 * i);
            out[i] = 0;
            return true;
        }
    }
    return false;
}

LONG OpenKernelRegistryPath(const WCHAR* kernelPath, const WCHAR* suffix, HKEY* key) {
    *key = nullptr;
    if (!kernelPath) return ERROR_INVALID_PARAMETER;
    static const char kMachinePrefix[] = "\\Registry\\Machine\\";
    size_t skip = 0;
    for (; kMachinePrefix[skip]; ++skip) {
        WCHAR c = kernelPath[skip];
        WCHAR p = WCHAR(kMachinePrefix[skip]);
        if (c >= 'a' && c <= 'z') c = WCHAR(c - 'a' + 'A');
        if (p >= 'a' && p <= 'z') p = WCHAR(p - 'a' + 'A');
        if (c != p) break;
    }
    const WCHAR* rest = kernelPath + skip;
    size_t restLength = WideLength(rest, kDriverKeyPathChars);
    size_t suffixLength = suffix ? WideLength(suffix, MAX_PATH) : 0;
    WCHAR path[kDriverKeyPathChars + MAX_PATH + 1];
    if (restLength + suffixLength >= sizeof path / sizeof path[0]) return ERROR_INVALID_PARAMETER;
    std::memcpy(path, rest, restLength * sizeof(WCHAR));
    if (suffixLength) std::memcpy(path + restLength, suffix, suffixLength * sizeof(WCHAR));
    path[restLength + suffixLength] = 0;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key);
}

bool ReadMultiStringValue(HKEY key, const WCHAR* valueName, UINT index, char* out, UINT size) {
    constexpr DWORD kMaxBytes = 1040;
    WCHAR data[kMaxBytes / sizeof(WCHAR)];
    DWORD bytes = kMaxBytes;
    DWORD type = REG_NONE;
    if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes) != ERROR_SUCCESS)
        return false;
    if (type != REG_MULTI_SZ) return false;
    if (bytes > kMaxBytes) bytes = kMaxBytes;
    // Only the units the registry returned; the last string may lack its zero.
    size_t units = bytes / sizeof(WCHAR);
    size_t pos = 0;
    for (UINT i = 0; pos < units; ++i) {
        size_t length = WideLength(data + pos, units - pos);
        if (length == 0) return false;
        if (i == index) return NarrowTruncated(data + pos, length, out, size) && out[0] != 0;
        pos += length + 1;
    }
    return false;
}

UINT QueryRegistryValue(PFND3DDDI_QUERYADAPTERINFOCB2 query, HANDLE runtimeAdapter, const char* keyPath,
                        UINT valueType, const char* valueName, UINT stringCount, char* output, UINT size) {
    if (!query || !runtimeAdapter || !output || !valueName || stringCount == 0 || size == 0)
        return kRegistryQueryBadArgs;
    // The output area: two bytes per character of every string.
    constexpr UINT64 kMaxArea = 1u << 20;
    UINT64 area = 2ull * stringCount * size;
    if (area > kMaxArea) return kRegistryQueryBadArgs;
    SIZE_T recordSize = sizeof(D3DDDI_QUERYREGISTRY_INFO) + SIZE_T(area);
    auto* info = static_cast<D3DDDI_QUERYREGISTRY_INFO*>(AllocAligned(recordSize));
    if (!info) return kRegistryQueryNoMemory;

    info->QueryType = D3DDDI_QUERYREGISTRY_ADAPTERKEY;
    info->QueryFlags.Value = 1;  // TranslatePath
    size_t used = WidenTruncated(keyPath, info->ValueName, MAX_PATH);
    WidenTruncated(valueName, info->ValueName + used, MAX_PATH - used);
    info->ValueType = valueType;
    info->OutputValueSize = ULONG(area);

    D3DDDICB_QUERYADAPTERINFO2 request = {};
    request.QueryType = D3DDDI_QUERYADAPTERTYPE_QUERYREGISTRY;
    request.pPrivateDriverData = info;
    request.PrivateDriverDataSize = UINT(recordSize);
    HRESULT hr = query(runtimeAdapter, &request);
    // A value the runtime did not read (missing, or larger than the room) is not found, whatever
    // the call itself returned. The status is the runtime's word, read as it stands: a value
    // outside the status names is no success either.
    const UINT status = Read32(info, offsetof(D3DDDI_QUERYREGISTRY_INFO, Status));
    if (FAILED(hr) || status != D3DDDI_QUERYREGISTRY_STATUS_SUCCESS) {
        FreeAligned(info);
        return kRegistryQueryFailed;
    }
    size_t returned = info->OutputValueSize < area ? size_t(info->OutputValueSize) : size_t(area);
    const BYTE* data = reinterpret_cast<const BYTE*>(info) + offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword);
    if (stringCount == 1) {
        if (valueType == REG_SZ) {
            NarrowTruncated(info->OutputString, returned / sizeof(WCHAR), output, size);
        } else {
            std::memcpy(output, data, returned < size ? returned : size);
        }
    } else {
        const WCHAR* text = info->OutputString;
        size_t units = returned / sizeof(WCHAR);
        size_t pos = 0;
        for (UINT i = 0; i < stringCount && pos < units; ++i) {
            size_t length = WideLength(text + pos, units - pos);
            if (length == 0) break;
            NarrowTruncated(text + pos, length, output + SIZE_T(i) * size, size);
            pos += length + 1;
        }
    }
    FreeAligned(info);
    return kRegistryQueryOk;
}

UINT QueryRegistryValueCtx(const RegistryQueryContext* context, const char* keyPath, UINT valueType,
                           const char* valueName, UINT stringCount, char* output, UINT size) {
    if (!context) return kRegistryQueryBadArgs;
    return QueryRegistryValue(context->Query, context->RuntimeAdapter, keyPath, valueType, valueName, stringCount,
                              output, size);
}

}  // namespace tdn
