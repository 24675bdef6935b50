// File-name extraction, as the host's utility library supplies it.
#ifndef OVK_FILEINFO_H_
#define OVK_FILEINFO_H_

#include <string>

namespace ovk {

// Information taken from a path text. The plug-in builds one for a rule key or a queried path,
// takes fileName() once and drops it.
class CFileInfo {
 public:
  explicit CFileInfo(const std::string& strPath);
  ~CFileInfo();

  // Returns the file-name part of the path. A deterministic function of the path text: the same
  // text always yields the same name. Reports no failure.
  std::string fileName();

 private:
  std::string m_strFileName;  // the host keeps what fileName() needs
};

}  // namespace ovk

#endif  // OVK_FILEINFO_H_
