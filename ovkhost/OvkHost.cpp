#include <ovkhost/OvkHost.h>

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

// Byte-wise containment. Most keys a path is tested against are longer than the path, or do not
// hold the path's bytes at all, so the length is compared first and the search looks for the
// needle's first byte with memchr() before it compares the rest.
bool CStringUtil::stringContains(const std::string& strHaystack, const std::string& strNeedle) {
  const std::size_t nNeedle = strNeedle.size();
  if (nNeedle == 0) {
    return true;
  }
  if (nNeedle > strHaystack.size()) {
    return false;
  }
  const char* pAt = strHaystack.data();
  const char* const pLast = pAt + (strHaystack.size() - nNeedle);  // the last possible start
  const char* const pNeedle = strNeedle.data();
  for (;;) {
    pAt = static_cast<const char*>(
        std::memchr(pAt, pNeedle[0], static_cast<std::size_t>(pLast - pAt) + 1));
    if (pAt == nullptr) {
      return false;
    }
    if (std::memcmp(pAt + 1, pNeedle + 1, nNeedle - 1) == 0) {
      return true;
    }
    if (pAt == pLast) {
      return false;
    }
    ++pAt;
  }
}

}  // namespace ovk
