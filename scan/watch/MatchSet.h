// The matches the watch has reported and not withdrawn: each path with its rule text, the pass
// (a query, or a walk of everything) that last matched it, and what its file was when last looked
// at, found again by its identity (device and inode) too.
#ifndef MORVILVULFIX_SCAN_WATCH_MATCHSET_H_
#define MORVILVULFIX_SCAN_WATCH_MATCHSET_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "watch/FileFacts.h"

namespace vulfix_scan {

// Not thread-safe: the live set guards it, with the records it writes for it.
class CMatchSet {
 public:
  enum class Change { kNew, kChanged, kSame };

  // `strPath` matched `strRule` in the pass `nPass`: what that changes.
  Change Matched(const std::string& strPath, const std::string& strRule, unsigned long nPass);

  // The file of the live match `strPath` as last looked at; null when `strPath` is not live.
  const FileState* File(const std::string& strPath) const;
  // Keeps `file` as what the live match `strPath` is now; nothing when it is not live.
  void SetFile(const std::string& strPath, const FileState& file);
  // The live matches whose file was last seen to be the file of `facts` (its device and inode):
  // one path, or several hard links to it.
  std::vector<std::string> PathsOf(const FileFacts& facts) const;

  // Whether `strPath` is in the set and was not matched in the pass `nPass` or after.
  bool StaleSince(const std::string& strPath, unsigned long nPass) const;

  // Withdraws `strPath`; returns whether it was there.
  bool Withdraw(const std::string& strPath);
  // Withdraws `strPath` and every path below it (not a sibling whose name only begins with
  // it), calling `each` with every one withdrawn, in byte order; returns how many.
  std::size_t WithdrawTree(const std::string& strPath,
                           const std::function<void(const std::string&)>& each);
  // The same for the paths below `strPath` only.
  std::size_t WithdrawBelow(const std::string& strPath,
                            const std::function<void(const std::string&)>& each);
  // WithdrawTree() for the paths not matched in the pass `nPass` or after only.
  std::size_t WithdrawStaleTree(const std::string& strPath, unsigned long nPass,
                                const std::function<void(const std::string&)>& each);
  // Withdraws every path not matched in the pass `nPass` or after, calling `each` with it;
  // returns how many.
  std::size_t WithdrawStale(unsigned long nPass,
                            const std::function<void(const std::string&)>& each);
  // The same but for the paths `keep` is true of.
  std::size_t WithdrawStale(unsigned long nPass,
                            const std::function<bool(const std::string&)>& keep,
                            const std::function<void(const std::string&)>& each);

  std::size_t Size() const { return m_matches.size(); }
  // The same, kept as the set changes, for a thread that cannot take the set's lock to read it
  // (a state line asked for while the thread that holds it waits on a reader).
  const std::atomic<std::size_t>& SizeNow() const { return m_nSize; }
  // Calls `each` with every path in the set and its rule, in byte order of the paths.
  void ForEach(const std::function<void(const std::string&, const std::string&)>& each) const {
    for (const auto& [strPath, match] : m_matches) {
      each(strPath, match.strRule);
    }
  }
  // The same with each one's file.
  void ForEachFile(const std::function<void(const std::string&, const std::string&,
                                            const FileState&)>& each) const {
    for (const auto& [strPath, match] : m_matches) {
      each(strPath, match.strRule, match.file);
    }
  }

 private:
  struct Match {
    std::string strRule;
    unsigned long nPass;
    FileState file;
  };
  using Matches = std::map<std::string, Match>;
  using Identity = std::pair<unsigned long long, unsigned long long>;  // device, inode
  struct IdentityHash {
    std::size_t operator()(const Identity& identity) const {
      return std::hash<unsigned long long>()(identity.first * 0x9E3779B97F4A7C15ull ^
                                             identity.second);
    }
  };
  // A pass after every one: whatever was matched is stale by it.
  static constexpr unsigned long kEveryPass = ~0ul;
  // WithdrawBelow() for the paths not matched in the pass `nPass` or after only.
  std::size_t WithdrawStaleBelow(const std::string& strPath, unsigned long nPass,
                                 const std::function<void(const std::string&)>& each);

  // Sets SizeNow() after a change.
  void Counted() { m_nSize.store(m_matches.size(), std::memory_order_relaxed); }
  // Takes the match at `it` out of the set and of the index by identity; returns the next.
  Matches::iterator Erase(Matches::iterator it);
  // Files the match at `it` in the index by identity, or takes it out of it.
  void Index(Matches::iterator it);
  void Unindex(Matches::iterator it);

  Matches m_matches;
  // The live matches by their file's identity, pointing at their paths (the keys of m_matches,
  // which stay where they are as long as their match does).
  std::unordered_multimap<Identity, const std::string*, IdentityHash> m_byIdentity;
  std::atomic<std::size_t> m_nSize{0};
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_MATCHSET_H_
