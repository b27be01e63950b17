// The bucketed hash table keyed by a fixed-size byte key: move-to-front lookup, bounded size by
// batch eviction, values owned through a destroy function. Not locked: owners guard it.
#pragma once

#include "base/containers.h"
#include "win32/win32.h"

namespace tdn {

using HashFunction = UINT (*)(const void* key, UINT keySize);
using HashDestroyValueFn = void (*)(void* value);
using HashForEachFn = void (*)(void* value, void* context);

// Flags
constexpr UINT kHashInsertAtBack = 0x1;    // new entries at the back; eviction takes the front (oldest)
constexpr UINT kHashFindToFront = 0x2;     // a found entry moves to the front of its bucket
constexpr UINT kHashFindToBack = 0x4;      // with kHashFindToFront: to the back instead
constexpr UINT kHashBounded = 0x8;         // at Count >= MaxEntries an insert first makes room
constexpr UINT kHashEvictClearsAll = 0x10; // with kHashBounded: room is made by clearing the table

// Kinds
constexpr UINT kHashKindLookup2 = 0;   // lookup2 over the whole key (also every unknown kind)
constexpr UINT kHashKindIdentity = 1;  // the key's first u32
constexpr UINT kHashKindSingle = 2;    // one entry in bucket 0; an insert replaces it
constexpr UINT kHashKindShift6 = 3;    // the key's first u32 >> 6 (keys that are addresses)

constexpr UINT kHashDefaultEvictBatch = 64;

struct HashTableDesc {
    UINT Flags;
    UINT HashKind;
    UINT KeySize;  // bytes, at least 1
    UINT EvictBatch;
    UINT Log2Buckets;
    UINT MaxEntries;  // with kHashBounded; 0 leaves the table unbounded
    HashDestroyValueFn DestroyValueFn;
};

struct HashEntry {
    void* Value;
    void* KeyCopy;      // aligned private-heap copy of the key
    PtrListNode* Node;  // the bucket node whose payload is this entry
};

struct HashTable {
    UINT Flags;
    UINT HashKind;
    HashFunction HashFn;  // null for the single-entry kind
    HashDestroyValueFn DestroyValueFn;
    UINT KeySize;
    UINT EvictBatch;
    UINT BucketCount;  // a power of two
    UINT MaxEntries;
    UINT Count;
    PtrList* Buckets;  // BucketCount lists; the element count in the word before the first
};

HashTable* HashTableCreate(const HashTableDesc* desc);
void HashTableDestroy(HashTable* table);
// 0 inserted, 1 out of memory (the table then keeps its entries). Keys are not compared: a key
// that is present gets a second entry, and lookups find the one nearest the bucket's front.
UINT HashTableInsert(HashTable* table, void* value, const void* key);
// The value stored under the key, or null. A single-entry table always answers null.
void* HashTableFind(HashTable* table, const void* key);
// The first entry of bucket `bucket` whose key equals `key`, or null.
HashEntry* HashTableFindInBucket(HashTable* table, const void* key, UINT bucket);
// Mode 1: unlinks the entry and returns its value. Any other mode hands the value to
// DestroyValueFn and returns null. Null when there is no such entry.
void* HashTableRemove(HashTable* table, const void* key, UINT mode);
void HashTableClear(HashTable* table);
// fn(value, context) for every entry, bucket by bucket; fn must not remove entries.
void HashTableForEach(HashTable* table, HashForEachFn fn, void* context);
// The bucket a key goes to (0 for the single-entry kind).
UINT HashTableBucketOf(const HashTable* table, const void* key);

HashEntry* HashTableEntryCreate(void* value, const void* key, UINT keySize);
void HashTableEntryFree(HashEntry* entry);

// Bob Jenkins' lookup2 hash whose initial value is the byte of the load-balancing mixing table
// indexed by the key's first byte.
UINT HashLookup2(const void* key, UINT length);
// The key's first u32 (keys shorter than 4 bytes are zero-extended).
UINT HashMixIdentity(const void* key, UINT length);
// The key's first u32 >> 6.
UINT HashMixShift6(const void* key, UINT length);

}  // namespace tdn
