// File-name extraction, as the host's utility library supplies it.
//
// Layout contract. The plug-in builds a CFileInfo in its own stack frame and the host's
// constructor fills that storage, so its size and alignment are fixed here once, for every
// plug-in and every host: 64 bytes, aligned to 16. A host implementation keeps its state inside
// it and must prove at compile time that it fits.
#ifndef OVK_FILEINFO_H_
#define OVK_FILEINFO_H_

#include <cstddef>
#include <string>

namespace ovk {

// Information taken from a path text. The plug-in builds one for a rule key or a queried path,
// takes fileName() once and drops it.
class CFileInfo {
 public:
  static constexpr std::size_t kStorageSize = 64;
  static constexpr std::size_t kStorageAlign = 16;

  explicit CFileInfo(const std::string& strPath);
  ~CFileInfo();

  CFileInfo(const CFileInfo&) = delete;
  CFileInfo& operator=(const CFileInfo&) = delete;

  // Returns the file-name part of the path. A deterministic function of the path text: the same
  // text always yields the same name. Reports no failure.
  std::string fileName();

 private:
  alignas(kStorageAlign) unsigned char m_storage[kStorageSize];  // the host's state
};

}  // namespace ovk

#endif  // OVK_FILEINFO_H_
