// The matches the watch has reported and not withdrawn: each path with its rule text, and the
// pass (a query, or a walk of everything) that last matched it.
#ifndef MORVILVULFIX_SCAN_WATCH_MATCHSET_H_
#define MORVILVULFIX_SCAN_WATCH_MATCHSET_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace vulfix_scan {

// Not thread-safe: the live set guards it, with the records it writes for it.
class CMatchSet {
 public:
  enum class Change { kNew, kChanged, kSame };

  // `strPath` matched `strRule` in the pass `nPass`: what that changes.
  Change Matched(const std::string& strPath, const std::string& strRule, unsigned long nPass);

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

 private:
  struct Match {
    std::string strRule;
    unsigned long nPass;
  };
  // A pass after every one: whatever was matched is stale by it.
  static constexpr unsigned long kEveryPass = ~0ul;
  // WithdrawBelow() for the paths not matched in the pass `nPass` or after only.
  std::size_t WithdrawStaleBelow(const std::string& strPath, unsigned long nPass,
                                 const std::function<void(const std::string&)>& each);

  // Sets SizeNow() after a change.
  void Counted() { m_nSize.store(m_matches.size(), std::memory_order_relaxed); }

  std::map<std::string, Match> m_matches;
  std::atomic<std::size_t> m_nSize{0};
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_MATCHSET_H_
