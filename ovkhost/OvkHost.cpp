#include <ovkhost/OvkHost.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "StateIn.h"

namespace ovk {

namespace {

// All that fileName() needs: the name itself, inside the object's own storage when it fits, so
// that taking a file name costs no allocation beyond the string it returns.
class CFileInfoState {
 public:
  explicit CFileInfoState(std::string_view name) : m_nLength(name.size()) {
    if (name.size() <= sizeof m_szInline) {
      name.copy(m_szInline, name.size());
    } else {
      m_pLong = new std::string(name);
    }
  }
  ~CFileInfoState() {
    if (m_nLength > sizeof m_szInline) {
      delete m_pLong;
    }
  }
  CFileInfoState(const CFileInfoState&) = delete;
  CFileInfoState& operator=(const CFileInfoState&) = delete;

  std::string Name() const {
    return m_nLength <= sizeof m_szInline ? std::string(m_szInline, m_nLength) : *m_pLong;
  }

 private:
  std::size_t m_nLength;
  union {
    char m_szInline[CFileInfo::kStorageSize - 2 * sizeof(std::size_t)];
    std::string* m_pLong;
  };
};
using FileInfo = host::StateIn<CFileInfo, CFileInfoState>;

}  // namespace

namespace {

// The text after the last '/', or all of it; memrchr() looks at many bytes at a time.
std::string_view FileNameOf(const std::string& strPath) {
  const std::string_view path(strPath);
  const void* pSlash = memrchr(path.data(), '/', path.size());
  return pSlash == nullptr
             ? path
             : path.substr(
                   static_cast<std::size_t>(static_cast<const char*>(pSlash) - path.data()) + 1);
}

}  // namespace

CFileInfo::CFileInfo(const std::string& strPath) {
  FileInfo::Build(m_storage, FileNameOf(strPath));
}
CFileInfo::~CFileInfo() {
  FileInfo::Destroy(m_storage);
}

std::string CFileInfo::fileName() {
  return FileInfo::Get(m_storage).Name();
}

// Byte-wise containment. Most keys a path is tested against are longer than the path, so the
// length is compared first. Then each start is tried only where both the needle's first and its
// last byte stand, sixteen starts at a time: paths are full of the first byte of most keys ('/'),
// far less often with the last one the right distance after it.
bool CStringUtil::stringContains(const std::string& strHaystack, const std::string& strNeedle) {
  const std::size_t nNeedle = strNeedle.size();
  if (nNeedle == 0) {
    return true;
  }
  if (nNeedle > strHaystack.size()) {
    return false;
  }
  const char* const pHay = strHaystack.data();
  const char* const pNeedle = strNeedle.data();
  const std::size_t nStarts = strHaystack.size() - nNeedle + 1;
  // A start where both ends stand is most often one of many keys of one shape (the same length,
  // a '/' first and the same extension last) that differs a few bytes in: the next eight bytes
  // are compared as one word before the rest is.
  const auto matchesAt = [&](std::size_t nAt) {
    const char* const pAt = pHay + nAt + 1;
    const std::size_t nRest = nNeedle - 1;
    if (nRest >= sizeof(std::uint64_t)) {
      std::uint64_t nGot = 0;
      std::uint64_t nWant = 0;
      std::memcpy(&nGot, pAt, sizeof nGot);
      std::memcpy(&nWant, pNeedle + 1, sizeof nWant);
      if (nGot != nWant) {
        return false;
      }
    }
    return std::memcmp(pAt, pNeedle + 1, nRest) == 0;
  };
  const auto tryEach = [&](unsigned nCandidates, std::size_t nFrom) {
    for (; nCandidates != 0; nCandidates &= nCandidates - 1) {
      if (matchesAt(nFrom + static_cast<unsigned>(__builtin_ctz(nCandidates)))) {
        return true;
      }
    }
    return false;
  };
  if (nStarts < 16 && strHaystack.size() >= 16) {
    // Fewer than sixteen starts, in a haystack of sixteen bytes or more: the needle's first byte
    // is looked for in the haystack's first sixteen, its last byte in the last sixteen, where the
    // bit of the needle begun at start i stands 16 - nStarts places above i.
    const unsigned nFirst = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pHay)), _mm_set1_epi8(pNeedle[0]))));
    const unsigned nLast = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pHay + strHaystack.size() - 16)),
        _mm_set1_epi8(pNeedle[nNeedle - 1]))));
    return tryEach(nFirst & (nLast >> (16 - nStarts)) & ((1u << nStarts) - 1), 0);
  }
  if (nStarts < 16) {
    for (std::size_t nAt = 0; nAt < nStarts; ++nAt) {
      if (pHay[nAt] == pNeedle[0] && pHay[nAt + nNeedle - 1] == pNeedle[nNeedle - 1] &&
          matchesAt(nAt)) {
        return true;
      }
    }
    return false;
  }
  const __m128i first = _mm_set1_epi8(pNeedle[0]);
  const __m128i last = _mm_set1_epi8(pNeedle[nNeedle - 1]);
  // Sixteen starts from nFrom, the last group overlapping the one before: every load stays within
  // the haystack, and a start tried twice gives the same answer.
  for (std::size_t nFrom = 0;; nFrom += 16) {
    nFrom = std::min(nFrom, nStarts - 16);
    const __m128i atFirst =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pHay + nFrom)), first);
    const __m128i atLast = _mm_cmpeq_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pHay + nFrom + nNeedle - 1)), last);
    if (tryEach(static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(atFirst, atLast))), nFrom)) {
      return true;
    }
    if (nFrom == nStarts - 16) {
      return false;
    }
  }
}

}  // namespace ovk
