// The allocator of the rule-document parser.
#ifndef MORVILVULFIX_SRC_THROWINGALLOCATOR_H_
#define MORVILVULFIX_SRC_THROWINGALLOCATOR_H_

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vulfix {

// RapidJSON's CrtAllocator, except that running out of memory throws std::bad_alloc instead of
// returning null for the parser to write through.
class CThrowingAllocator {
 public:
  static constexpr bool kNeedFree = true;

  void* Malloc(std::size_t nSize) {
    if (nSize == 0) {
      return nullptr;
    }
    void* pMemory = std::malloc(nSize);
    if (pMemory == nullptr) {
      throw std::bad_alloc();
    }
    return pMemory;
  }

  void* Realloc(void* pOriginal, std::size_t /*nOriginalSize*/, std::size_t nNewSize) {
    if (nNewSize == 0) {
      std::free(pOriginal);
      return nullptr;
    }
    void* pMemory = std::realloc(pOriginal, nNewSize);
    if (pMemory == nullptr) {
      throw std::bad_alloc();  // pOriginal is still owned by the caller, which frees it
    }
    return pMemory;
  }

  static void Free(void* pMemory) { std::free(pMemory); }
};

}  // namespace vulfix

#endif  // MORVILVULFIX_SRC_THROWINGALLOCATOR_H_
