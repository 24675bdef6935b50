/*
 * Keeps the tree's paths as a sorted map from each directory to a packed byte string of its names,
 * with a hash index over the names of larger directories. Found() and FoundAll() split a path and
 * add its name; the Forget calls take out one entry, what lies below it, or both; Paths() joins
 * directories and names again. The public methods all work under the one mutex. The view counts as
 * known after BeginWhole() and then EndWhole(true), as long as nothing has marked it unsure since
 * BeginWhole().
 */
#include "watch/TreeView.h"

#include <malloc.h>

#include <cstring>
#include <new>
#include <utility>

namespace vulfix_scan {

namespace {

// The directories' names beyond this many bytes are not kept: the offsets are 32 bits.
constexpr std::size_t kMostDirectoryBytes = std::size_t{1} << 31;

// The heap block that holds `p`'s bytes, as the allocator gives it (with its header).
std::size_t BlockOf(const void* p) {
  return p == nullptr ? 0 : malloc_usable_size(const_cast<void*>(p)) + sizeof(std::size_t);
}

// A string with no more capacity than an empty one keeps its bytes inside the object, so it has no
// block on the heap and counts as 0.
std::size_t HeapOf(const std::string& str) {
  std::string empty;
  return str.capacity() > empty.capacity() ? BlockOf(str.data()) : 0;
}

bool IsBelow(const std::string& strPath, std::string_view prefix) {
  return strPath.size() > prefix.size() && strPath.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::size_t CTreeView::CNames::Hash(std::string_view name) {
  return std::hash<std::string_view>()(name);
}

// `nAt` must be the start of a record. "abc" at 0 is stored as 3, a, b, c, and nNext becomes 4; a
// name of 300 bytes at 0 is stored as 255, four bytes of length and the name, and nNext becomes
// 305. The view returned points into m_strBytes, so it lasts only until that string changes.
std::string_view CTreeView::CNames::NameAt(std::uint32_t nAt, std::uint32_t& nNext) const {
  const auto nFirst = static_cast<unsigned char>(m_strBytes[nAt]);
  std::uint32_t nLength = nFirst;
  std::uint32_t nStart = nAt + 1;
  if (nFirst == kLongName) {
    // The length may lie at any alignment among the names, so it is copied out rather than read in
    // place.
    std::memcpy(&nLength, m_strBytes.data() + nAt + 1, sizeof nLength);
    nStart = nAt + 1 + static_cast<std::uint32_t>(sizeof nLength);
  }
  nNext = nStart + nLength;
  return {m_strBytes.data() + nStart, nLength};
}

// `name` must not be empty; Add() and Remove() see to that. Without an index the names are scanned
// in turn and `pSlot` is left as it was.
std::uint32_t CTreeView::CNames::Find(std::string_view name, std::size_t* pSlot) const {
  if (m_vecIndex.empty()) {
    for (std::uint32_t nAt = 0, nNext = 0; nAt < m_strBytes.size(); nAt = nNext) {
      const std::string_view here = NameAt(nAt, nNext);
      if (here.size() == name.size() && here.front() != '\0' && here == name) {
        return nAt;
      }
    }
    return kNotThere;
  }
  const std::size_t nMask = m_vecIndex.size() - 1;
  // The loop needs no other end than an empty slot, and there is always one: Add() keeps live and
  // removed slots together at no more than half of the index.
  for (std::size_t n = Hash(name) & nMask;; n = (n + 1) & nMask) {
    const std::uint32_t nSlot = m_vecIndex[n];
    if (nSlot == kNone) {
      return kNotThere;
    }
    // The search has to go on past a removed slot, since a name that once collided with the
    // removed one may lie further along.
    if (nSlot == kRemoved) {
      continue;
    }
    std::uint32_t nNext = 0;
    if (NameAt(nSlot - 1, nNext) == name) {
      if (pSlot != nullptr) {
        *pSlot = n;
      }
      return nSlot - 1;
    }
  }
}

void CTreeView::CNames::Reindex() {
  m_nRemovedSlots = 0;
  if (m_nLive <= kIndexFrom) {
    std::vector<std::uint32_t>().swap(m_vecIndex);
    return;
  }
  std::size_t nSlots = 32;
  // The size stays a power of two, so that `& nMask` can stand for the remainder, and is at least
  // twice the live names: 17 names need 34 slots, so they get 64.
  while (nSlots < 2 * static_cast<std::size_t>(m_nLive)) {
    nSlots *= 2;
  }
  m_vecIndex.assign(nSlots, kNone);
  const std::size_t nMask = nSlots - 1;
  for (std::uint32_t nAt = 0, nNext = 0; nAt < m_strBytes.size(); nAt = nNext) {
    const std::string_view name = NameAt(nAt, nNext);
    if (name.front() == '\0') {
      continue;
    }
    std::size_t n = Hash(name) & nMask;
    while (m_vecIndex[n] != kNone) {
      n = (n + 1) & nMask;
    }
    m_vecIndex[n] = nAt + 1;
  }
}

// The names that remain move to new offsets, which makes every entry of the index stale, so
// Reindex() has to follow the swap.
void CTreeView::CNames::Compact() {
  std::string strKept;
  strKept.reserve(m_strBytes.size() - m_nDeadBytes);
  for (std::uint32_t nAt = 0, nNext = 0; nAt < m_strBytes.size(); nAt = nNext) {
    if (NameAt(nAt, nNext).front() != '\0') {
      strKept.append(m_strBytes, nAt, nNext - nAt);
    }
  }
  m_strBytes.swap(strKept);
  m_nDeadBytes = 0;
  Reindex();
}

bool CTreeView::CNames::Add(std::string_view name) {
  if (name.empty() || Find(name, nullptr) != kNotThere) {
    return false;
  }
  const auto nAt = static_cast<std::uint32_t>(m_strBytes.size());
  if (name.size() < kLongName) {
    m_strBytes.push_back(static_cast<char>(name.size()));
  } else {
    const auto nLength = static_cast<std::uint32_t>(name.size());
    m_strBytes.push_back(static_cast<char>(kLongName));
    m_strBytes.append(reinterpret_cast<const char*>(&nLength), sizeof nLength);
  }
  m_strBytes.append(name);
  ++m_nLive;
  if (m_vecIndex.empty()) {
    if (m_nLive > kIndexFrom) {
      Reindex();
    }
    return true;
  }
  // Removed slots count too, as they lengthen a search just as live ones do. With 64 slots and
  // none removed, the 33rd name gives 66 > 64 and the index grows to 128. The new name's bytes are
  // already in place, so Reindex() enters it as well.
  if (2 * (static_cast<std::size_t>(m_nLive) + m_nRemovedSlots) > m_vecIndex.size()) {
    Reindex();
    return true;
  }
  const std::size_t nMask = m_vecIndex.size() - 1;
  std::size_t n = Hash(name) & nMask;
  // A removed slot can be taken at once, because Find() above has already shown that the name is
  // nowhere further along.
  while (m_vecIndex[n] != kNone && m_vecIndex[n] != kRemoved) {
    n = (n + 1) & nMask;
  }
  m_nRemovedSlots -= m_vecIndex[n] == kRemoved ? 1u : 0u;
  m_vecIndex[n] = nAt + 1;
  return true;
}

bool CTreeView::CNames::Remove(std::string_view name) {
  std::size_t nSlot = 0;
  const std::uint32_t nAt = name.empty() ? kNotThere : Find(name, &nSlot);
  if (nAt == kNotThere) {
    return false;
  }
  std::uint32_t nNext = 0;
  const std::string_view found = NameAt(nAt, nNext);
  // Only the name's first byte is overwritten. Its length stays, so that walks over the bytes can
  // still step across the dead record.
  m_strBytes[static_cast<std::size_t>(found.data() - m_strBytes.data())] = '\0';
  m_nDeadBytes += nNext - nAt;
  --m_nLive;
  if (!m_vecIndex.empty()) {
    m_vecIndex[nSlot] = kRemoved;
    ++m_nRemovedSlots;
  }
  // The last name gone frees everything. Otherwise the bytes are compacted once more than half are
  // dead: of ten 4-byte names (50 bytes), five removed leave 25 dead and nothing happens, while
  // the sixth makes 30 and the string shrinks to 20.
  if (m_nLive == 0) {
    std::string().swap(m_strBytes);
    std::vector<std::uint32_t>().swap(m_vecIndex);
    m_nDeadBytes = 0;
    m_nRemovedSlots = 0;
  } else if (2 * static_cast<std::size_t>(m_nDeadBytes) > m_strBytes.size()) {
    Compact();
  }
  return true;
}

// Names come in the order of their bytes, not sorted. `each` must not change this object, as the
// views it gets point into m_strBytes.
void CTreeView::CNames::ForEach(const std::function<void(std::string_view)>& each) const {
  for (std::uint32_t nAt = 0, nNext = 0; nAt < m_strBytes.size(); nAt = nNext) {
    const std::string_view name = NameAt(nAt, nNext);
    if (name.front() != '\0') {
      each(name);
    }
  }
}

std::size_t CTreeView::CNames::NameBytes() const {
  std::size_t nBytes = 0;
  ForEach([&nBytes](std::string_view name) { nBytes += name.size(); });
  return nBytes;
}

std::size_t CTreeView::CNames::HeapBytes() const {
  return HeapOf(m_strBytes) + BlockOf(m_vecIndex.data());
}

// "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and "a" gives "" and "a". Both results point
// into `path`.
void CTreeView::Split(std::string_view path, std::string_view& directory, std::string_view& name) {
  const std::size_t nSlash = path.rfind('/');
  if (nSlash == std::string::npos) {
    directory = {};
    name = path;
    return;
  }
  directory = path.substr(0, nSlash == 0 ? 1 : nSlash);
  name = path.substr(nSlash + 1);
}

void CTreeView::Add(std::string_view directory, std::string_view name, CNames*& pLast,
                    std::string& strLast) {
  if (pLast == nullptr || directory != strLast) {
    auto it = m_directories.find(directory);
    if (it == m_directories.end()) {
      it = m_directories.emplace(std::string(directory), CNames()).first;
    }
    // A map's nodes stay where they are when others are inserted, so this pointer holds from entry
    // to entry while the caller keeps the lock and erases nothing.
    pLast = &it->second;
    strLast.assign(directory);
  }
  // With each new name beginning below this bound, its offset plus one fits 32 bits and can never
  // equal kRemoved.
  if (pLast->Bytes() >= kMostDirectoryBytes) {
    m_bUnsure = true;  // a directory of more names than it can keep
    return;
  }
  m_nEntries += pLast->Add(name) ? 1u : 0u;
}

void CTreeView::Found(const std::string& strPath) {
  std::string_view directory;
  std::string_view name;
  Split(strPath, directory, name);
  CMutexLock lock(m_mutex);
  CNames* pLast = nullptr;
  std::string strLast;
  Add(directory, name, pLast, strLast);
}

// Every path, the last included, must end in a NUL, since the next one is looked for just after
// it. The lock is held for the whole batch.
void CTreeView::FoundAll(const std::string& strPaths) noexcept {
  CMutexLock lock(m_mutex);
  try {
    CNames* pLast = nullptr;  // most entries come after another of their directory
    std::string strLast;
    const std::string_view paths(strPaths);
    for (std::size_t nAt = 0; nAt < paths.size();) {
      const std::size_t nEnd = paths.find('\0', nAt);
      const std::string_view path = paths.substr(nAt, nEnd - nAt);
      nAt = nEnd + 1;
      std::string_view directory;
      std::string_view name;
      Split(path, directory, name);
      Add(directory, name, pLast, strLast);
    }
  } catch (const std::bad_alloc&) {
    m_bUnsure = true;
  }
}

void CTreeView::Remove(const std::string& strPath) {
  std::string_view directory;
  std::string_view name;
  Split(strPath, directory, name);
  const auto it = m_directories.find(directory);
  if (it == m_directories.end() || !it->second.Remove(name)) {
    return;
  }
  --m_nEntries;
  // A directory whose last name goes is dropped from the map, so that Measure() does not count it.
  if (it->second.Empty()) {
    m_directories.erase(it);
  }
}

void CTreeView::DropDirectories(const std::string& strPath) {
  if (const auto it = m_directories.find(strPath); it != m_directories.end()) {
    m_nEntries -= it->second.Live();
    m_directories.erase(it);
  }
  // The directory itself and those below it need two steps, because they need not be neighbours in
  // the map: "/a-b" sorts between "/a" and "/a/c", as '-' comes before '/'. From "/a/" on,
  // everything with that prefix lies together.
  const std::string strPrefix = !strPath.empty() && strPath.back() == '/' ? strPath : strPath + "/";
  auto it = m_directories.lower_bound(strPrefix);
  while (it != m_directories.end() && (it->first == strPrefix || IsBelow(it->first, strPrefix))) {
    m_nEntries -= it->second.Live();
    it = m_directories.erase(it);
  }
}

void CTreeView::Forget(const std::string& strPath) {
  CMutexLock lock(m_mutex);
  Remove(strPath);
}

// The path's own name is held by its parent directory, which DropDirectories() does not touch, so
// Remove() has to take it out; ForgetBelow() leaves it there.
void CTreeView::ForgetTree(const std::string& strPath) {
  CMutexLock lock(m_mutex);
  Remove(strPath);
  DropDirectories(strPath);
}

void CTreeView::ForgetBelow(const std::string& strPath) {
  CMutexLock lock(m_mutex);
  DropDirectories(strPath);
}

void CTreeView::BeginWhole() {
  CMutexLock lock(m_mutex);
  m_directories.clear();
  m_nEntries = 0;
  m_bBuilding = true;
  m_bWhole = false;
  // Cleared here and not in EndWhole(), so that an Unsure() that comes during the walk still
  // counts when the walk ends.
  m_bUnsure = false;
}

void CTreeView::EndWhole(bool bWhole) {
  CMutexLock lock(m_mutex);
  m_bBuilding = false;
  m_bWhole = bWhole;
}

void CTreeView::Unsure() {
  CMutexLock lock(m_mutex);
  m_bUnsure = true;
}

bool CTreeView::Known() const {
  CMutexLock lock(m_mutex);
  return m_bWhole && !m_bBuilding && !m_bUnsure;
}

void CTreeView::Paths(const std::function<bool(const std::string&)>& passes,
                      std::vector<std::string>& vecPaths) const {
  vecPaths.clear();
  std::string strPath;
  CMutexLock lock(m_mutex);
  for (const auto& [strDirectory, names] : m_directories) {
    // "" holds the paths without a '/', "/" those just below it.
    strPath.assign(strDirectory);
    if (!strPath.empty() && strPath.back() != '/') {
      strPath.push_back('/');
    }
    const std::size_t nBase = strPath.size();
    names.ForEach([&](std::string_view name) {
      // One string serves the whole directory: it is cut back to the directory's part before each
      // name is put on.
      strPath.resize(nBase);
      strPath.append(name);
      if (passes(strPath)) {
        vecPaths.push_back(strPath);
      }
    });
  }
}

CTreeView::Size CTreeView::Measure() const {
  // A node of the map: its links and colour, then the key and the names.
  constexpr std::size_t kNode = 4 * sizeof(void*) + sizeof(std::pair<const std::string, CNames>);
  Size size;
  CMutexLock lock(m_mutex);
  size.nEntries = m_nEntries;
  size.nDirectories = m_directories.size();
  for (const auto& [strDirectory, names] : m_directories) {
    size.nNameBytes += strDirectory.size() + names.NameBytes();
    // The node's size is rounded up to a multiple of 16 and given a header, as an estimate; the
    // strings and indexes are asked of the allocator.
    size.nBytes +=
        (kNode + 15) / 16 * 16 + sizeof(std::size_t) + HeapOf(strDirectory) + names.HeapBytes();
  }
  return size;
}

}  // namespace vulfix_scan
