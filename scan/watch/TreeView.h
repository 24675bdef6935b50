// What the watch knows of its tree without reading it: every entry its walks and answers found
// below the roots (each path a walk of the roots would query), as they last found it, kept as the
// names in each directory. A reload asks about the paths its rules may answer otherwise from
// here, rather than from a walk; whether the view may be trusted for that is for the reload to
// decide (what it cannot follow: see Known()).
#ifndef MORVILVULFIX_SCAN_WATCH_TREEVIEW_H_
#define MORVILVULFIX_SCAN_WATCH_TREEVIEW_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ThreadSafety.h"

namespace vulfix_scan {

// Any thread: the walks' threads tell it what they find, the loop what it looks at again. Its
// mutex is a leaf, taken under the live set's.
//
// Memory: per directory, its path and a string of its names, each after its length (one byte,
// three past 254); per name, that byte, and in a directory of more than kIndexFrom names four to
// eight bytes of an index of them. A name forgotten leaves its bytes until a directory is half
// made of them, then the directory's names are copied together.
class CTreeView {
 public:
  // An entry a walk found, or an answer looked at: `strPath`, an entry's path below a root.
  void Found(const std::string& strPath) VULFIX_EXCLUDES(m_mutex);
  // The same for each path of `strPaths`, each followed by a NUL. Memory that runs out meanwhile
  // leaves the view unsure (see Unsure()), never half told.
  void FoundAll(const std::string& strPaths) noexcept VULFIX_EXCLUDES(m_mutex);
  // The one path is looked at again (Found() tells it if it is still there); the path and
  // everything below it; only what is below it.
  void Forget(const std::string& strPath) VULFIX_EXCLUDES(m_mutex);
  void ForgetTree(const std::string& strPath) VULFIX_EXCLUDES(m_mutex);
  void ForgetBelow(const std::string& strPath) VULFIX_EXCLUDES(m_mutex);
  // A walk of everything begins: the view is made again from what it finds (and is sure again, as
  // far as that walk tells it all). Its end: whether it walked every root to its end.
  void BeginWhole() VULFIX_EXCLUDES(m_mutex);
  void EndWhole(bool bWhole) VULFIX_EXCLUDES(m_mutex);
  // Something happened that the view cannot follow (the tree's events for a part of it lost for
  // good): it is never Known() again.
  void Unsure() VULFIX_EXCLUDES(m_mutex);
  // Whether it holds what a walk of every root would find, as far as its callers told it all:
  // a walk of everything made it, to its end, and nothing it cannot follow happened since.
  bool Known() const VULFIX_EXCLUDES(m_mutex);

  // The path of every entry `passes` is true of, in `vecPaths` (emptied first). The view does not
  // change meanwhile: `passes` must not call it.
  void Paths(const std::function<bool(const std::string&)>& passes,
             std::vector<std::string>& vecPaths) const VULFIX_EXCLUDES(m_mutex);

  struct Size {
    std::size_t nEntries = 0;
    std::size_t nDirectories = 0;
    std::size_t nNameBytes = 0;  // the names' and the directories' paths' bytes
    std::size_t nBytes = 0;      // what the view holds on the heap, those bytes among them
  };
  Size Measure() const VULFIX_EXCLUDES(m_mutex);

  // A directory of more names than this has an index of them.
  static constexpr std::uint32_t kIndexFrom = 16;

 private:
  // The names of one directory.
  class CNames {
   public:
    bool Add(std::string_view name);  // false when it is there already
    bool Remove(std::string_view name);
    bool Empty() const { return m_nLive == 0; }
    std::uint32_t Live() const { return m_nLive; }
    std::size_t Bytes() const { return m_strBytes.size(); }
    void ForEach(const std::function<void(std::string_view)>& each) const;
    std::size_t NameBytes() const;
    std::size_t HeapBytes() const;

   private:
    static constexpr std::uint32_t kNone = 0;               // an empty slot of the index
    static constexpr std::uint32_t kRemoved = 0xFFFFFFFFu;  // one whose name was removed
    static constexpr unsigned char kLongName = 255;         // the length in two bytes after
    // The name that begins at `nAt` (its length's first byte), and where the next begins.
    std::string_view NameAt(std::uint32_t nAt, std::uint32_t& nNext) const;
    // Where `name` begins, or kNotThere; `pSlot` is set to its slot of the index, if any.
    static constexpr std::uint32_t kNotThere = 0xFFFFFFFFu;
    std::uint32_t Find(std::string_view name, std::size_t* pSlot) const;
    // Makes the index again for the names there are, or drops it when they are few.
    void Reindex();
    // Copies the names together, leaving out those removed.
    void Compact();
    static std::size_t Hash(std::string_view name);

    // Each name after its length (a removed name's first byte is NUL, which no name begins with).
    std::string m_strBytes;
    std::uint32_t m_nLive = 0;
    std::uint32_t m_nDeadBytes = 0;
    std::uint32_t m_nRemovedSlots = 0;
    std::vector<std::uint32_t> m_vecIndex;  // where each name begins, plus one; open addressing
  };

  // The directory part and the name of an entry's path.
  static void Split(std::string_view path, std::string_view& directory, std::string_view& name);
  void Remove(const std::string& strPath) VULFIX_REQUIRES(m_mutex);
  // Found(), with the directory of the last entry told (`pLast`, null at first).
  void Add(std::string_view directory, std::string_view name, CNames*& pLast, std::string& strLast)
      VULFIX_REQUIRES(m_mutex);
  // Drops the directories at `strPath` and below it.
  void DropDirectories(const std::string& strPath) VULFIX_REQUIRES(m_mutex);

  mutable CMutex m_mutex;
  std::map<std::string, CNames, std::less<>> m_directories VULFIX_GUARDED_BY(m_mutex);
  std::size_t m_nEntries VULFIX_GUARDED_BY(m_mutex) = 0;
  bool m_bBuilding VULFIX_GUARDED_BY(m_mutex) = false;
  bool m_bWhole VULFIX_GUARDED_BY(m_mutex) = false;
  bool m_bUnsure VULFIX_GUARDED_BY(m_mutex) = false;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_TREEVIEW_H_
