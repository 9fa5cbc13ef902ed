// For tests: OpenSSL's allocations refused on demand, as on a machine out of memory. A test binary
// that includes this header has OpenSSL allocate through here from the start of the process (its
// memory functions can only be replaced before its first allocation); while openSslMemoryRefused
// is set, every allocation of OpenSSL's fails.
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace tavrel::test {

inline std::atomic<bool> openSslMemoryRefused{false};

inline void* refusableMalloc(std::size_t size, const char*, int) {
  return openSslMemoryRefused.load() ? nullptr : std::malloc(size);
}
inline void* refusableRealloc(void* block, std::size_t size, const char*, int) {
  return openSslMemoryRefused.load() ? nullptr : std::realloc(block, size);
}
inline void refusableFree(void* block, const char*, int) {
  std::free(block);
}

// Whether OpenSSL allocates through here: false when something had made it allocate before.
inline const bool openSslMemoryRefusable =
    CRYPTO_set_mem_functions(refusableMalloc, refusableRealloc, refusableFree) == 1;

}  // namespace tavrel::test
