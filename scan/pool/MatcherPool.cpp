/*
 * Forks a forker process that loads the rules document, has it fork matcher processes, and spreads
 * batches of paths over them with a single poll loop in the calling thread. One mutex guards the
 * state, the rule count, the generation and the matcher slots, and it is held through each
 * exchange on the control socket, so a request and its reply stay paired. The state must reach
 * kReady, by way of ReadLoaded, before Ask hands anything out or Reload sends a new document.
 * Matchers are started lazily by Ask, and a failed one leaves an empty slot to be filled again.
 * Whatever the pool cannot answer comes back as unanswered rather than as an error.
 */
#include "pool/MatcherPool.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "pool/PoolWire.h"

namespace vulfix_scan {

namespace {

using Clock = std::chrono::steady_clock;

// A batch of paths, and what became of it.
struct Batch {
  std::size_t nFrom = 0;  // its first path among those asked
  std::size_t nPaths = 0;
  // Failures so far: one puts the batch back in the queue, the second leaves it to the caller.
  unsigned nTries = 0;
  bool bDone = false;
};

// A matcher at work on a batch.
struct Busy {
  // An index into Ask's vecBatches, so a failure can put the same batch back in the queue.
  std::size_t nBatch;
  Clock::time_point deadline;
  std::string strIn;  // what it has answered so far
};

// Sums the private clean and dirty pages from the kernel's rollup for the process. Pages still
// shared copy-on-write with the forker are in neither field, so the store counts here just as far
// as a matcher has made pages of its own. Gives 0 when the file cannot be opened, as when the
// process has already gone.
std::size_t PrivateKbOf(pid_t nPid) {
  std::FILE* pRollup =
      std::fopen(("/proc/" + std::to_string(nPid) + "/smaps_rollup").c_str(), "re");
  if (pRollup == nullptr) {
    return 0;
  }
  std::size_t nKb = 0;
  char szLine[256];
  while (std::fgets(szLine, sizeof szLine, pRollup) != nullptr) {
    unsigned long nField = 0;
    if (std::sscanf(szLine, "Private_Dirty: %lu kB", &nField) == 1 ||
        std::sscanf(szLine, "Private_Clean: %lu kB", &nField) == 1) {
      nKb += nField;
    }
  }
  std::fclose(pRollup);
  return nKb;
}

}  // namespace

std::size_t ThreadsOfThisProcess() {
  DIR* pTasks = opendir("/proc/self/task");
  if (pTasks == nullptr) {
    return 0;
  }
  std::size_t nThreads = 0;
  while (const dirent* pEntry = readdir(pTasks)) {
    // Skips "." and ".."; each other entry is one thread.
    nThreads += pEntry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(pTasks);
  return nThreads;
}

std::unique_ptr<CMatcherPool> CMatcherPool::Start(IVulFixInterface& worker,
                                                  std::string& strDocument,
                                                  const Settings& settings) {
  // One matcher would bring no parallel gain, so at least two are required. A thread count of 0,
  // meaning that it could not be read, also refuses the fork.
  if (settings.nMatchers < 2 || ThreadsOfThisProcess() != 1) {
    return nullptr;
  }
  int sockets[2] = {-1, -1};
  // SOCK_SEQPACKET keeps message boundaries, so one control message is one read. SOCK_CLOEXEC
  // keeps the socket out of programs executed later.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    return nullptr;
  }
  const pid_t nForker = fork();
  if (nForker == 0) {
    // Each side closes the end it does not use. If the forker kept a copy of the parent's end, it
    // could not see the parent's closing as end of file.
    close(sockets[0]);
    RunForker(worker, strDocument, settings.nMinRules, settings.bLoadAtOnce, settings.bounds,
              sockets[1]);
  }
  // Closed in the parent whether or not the fork succeeded: after a success the forker's copy is
  // then the last one on this side, so its death shows as end of file on sockets[0].
  close(sockets[1]);
  if (nForker < 0) {
    close(sockets[0]);
    return nullptr;
  }
  return std::unique_ptr<CMatcherPool>(new CMatcherPool(sockets[0], nForker, settings));
}

CMatcherPool::CMatcherPool(int nControl, pid_t nForker, const Settings& settings)
    : m_nControl(nControl), m_nForker(nForker), m_settings(settings) {
  CMutexLock lock(m_mutex);
  m_eState = settings.bLoadAtOnce ? State::kLoading : State::kWaiting;
}

CMatcherPool::~CMatcherPool() {
  CMutexLock lock(m_mutex);
  for (Matcher& matcher : m_vecMatchers) {
    Retire(matcher);
  }
  // Ended, not asked to end: it may still be loading a document no one will ask about (a scan
  // that asked nothing); its matchers die with it (PR_SET_PDEATHSIG).
  close(m_nControl);
  // The kill comes before the wait, which would otherwise last as long as the forker chose to run.
  kill(m_nForker, SIGKILL);
  waitpid(m_nForker, nullptr, 0);
}

// Leaves the slot in place with nFd and nPid at -1, which is how Ask knows to spawn into it again
// and how Matchers and TakeStats know to skip it. Retiring an empty slot does nothing.
void CMatcherPool::Retire(Matcher& matcher) {
  if (matcher.nFd >= 0) {
    close(matcher.nFd);  // it ends at the end of its socket
  }
  if (matcher.nPid > 0) {
    kill(matcher.nPid, SIGKILL);  // and now, if it hangs (the forker reaps it)
  }
  matcher = Matcher{};
}

// Moves the state on from kLoading, and does nothing in any other state, so it can be called at
// the head of each public question. With a wait of 0 it just looks whether the forker's word has
// come.
void CMatcherPool::ReadLoaded(std::chrono::milliseconds wait) {
  if (m_eState != State::kLoading) {
    return;
  }
  pollfd entry{m_nControl, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(wait.count())) <= 0) {
    return;
  }
  ControlMessage loaded{};
  int nPassed = -1;
  const Status received = ReceiveControl(m_nControl, loaded, nPassed, false);
  // No descriptor is expected with this message; one that came anyway would leak if not closed.
  if (nPassed >= 0) {
    close(nPassed);
  }
  if (received.Ok() && loaded.eKind == Wire::kLoaded && loaded.nValue == kForkerLoaded) {
    m_eState = State::kReady;
    m_nGeneration = loaded.nGeneration;
    m_nRules = loaded.nRules;
  } else if (received.Errno() != EAGAIN) {
    m_eState = State::kUnused;  // too few rules, refused, or the forker gone
  }
}

bool CMatcherPool::Ready() {
  CMutexLock lock(m_mutex);
  ReadLoaded(std::chrono::milliseconds(0));
  return m_eState == State::kReady;
}

// Once matchers run, two paths are enough, since the cost of starting them is paid. Before that,
// paths times rules must reach nMinWork: with nMinWork at 1,000,000 and 100,000 rules, 9 paths are
// left to the caller and 10 go to the pool. The product is taken in double, so large counts cannot
// wrap around.
bool CMatcherPool::Worth(std::size_t nPaths) {
  CMutexLock lock(m_mutex);
  if (m_eState == State::kWaiting && nPaths >= 2) {
    // The first question worth the pool's while begins its load; it is answered meanwhile by the
    // caller, as are all until the load is done.
    m_eState = SendControl(m_nControl, ControlMessage{Wire::kLoad}).Ok() ? State::kLoading
                                                                         : State::kUnused;
    return false;
  }
  ReadLoaded(std::chrono::milliseconds(0));
  return m_eState == State::kReady && nPaths >= 2 &&
         (!m_vecMatchers.empty() || static_cast<double>(nPaths) * static_cast<double>(m_nRules) >=
                                        static_cast<double>(m_settings.nMinWork));
}

std::uint64_t CMatcherPool::Generation() {
  CMutexLock lock(m_mutex);
  return m_nGeneration;
}

// Makes a stream socket pair, passes one end to the forker and keeps the other. It reads the next
// control message as its own reply, so no load may be pending: Ask calls it after finding the pool
// ready. On failure the matcher is left as it was.
bool CMatcherPool::Spawn(Matcher& matcher) {
  int sockets[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return false;
  }
  ControlMessage reply{};
  int nPassed = -1;
  const bool bAsked = SendControl(m_nControl, ControlMessage{Wire::kSpawn}, sockets[1]).Ok();
  // The parent's copy of the matcher's end must go, or the matcher's death would not show as end
  // of file in Ask.
  close(sockets[1]);
  pollfd entry{m_nControl, POLLIN, 0};
  const bool bAnswered = bAsked && poll(&entry, 1, 5000) == 1 &&
                         ReceiveControl(m_nControl, reply, nPassed, false).Ok();
  if (nPassed >= 0) {
    close(nPassed);
  }
  // A reply without a valid pid fails this one spawn and leaves the pool's state alone. No reply
  // within 5 seconds gives up the forker, since a late one could be taken for the answer to a
  // later request.
  if (!bAnswered || reply.eKind != Wire::kSpawned || reply.nValue <= 0) {
    close(sockets[0]);
    if (!bAnswered) {
      m_eState = State::kUnused;  // a forker that does not answer is given up
    }
    return false;
  }
  matcher.nFd = sockets[0];
  matcher.nPid = reply.nValue;
  matcher.nGeneration = reply.nGeneration;
  return true;
}

// Grows with the work: at the default settings, 16 paths against 1,000,000 rules get 2 s plus 16 x
// 1,000,000 x 100 ns, which is 3.6 s.
Clock::duration CMatcherPool::Allowance(std::size_t nPaths) const {
  return m_settings.questionBase + std::chrono::duration_cast<Clock::duration>(
                                       m_settings.perPathAndRule * static_cast<double>(nPaths) *
                                       static_cast<double>(m_nRules));
}

void CMatcherPool::Ask(const std::vector<std::string>& vecPaths,
                       const std::function<void(std::size_t, Answer, const std::string&)>& each) {
  // Two vectors because there are three outcomes: not answered, answered without a rule, and
  // answered with one.
  std::vector<std::optional<std::string>> vecRules(vecPaths.size());
  std::vector<bool> vecAnswered(vecPaths.size(), false);
  {
    CMutexLock lock(m_mutex);
    ReadLoaded(std::chrono::milliseconds(0));
    if (m_eState == State::kReady) {
      // Batches of paths in their order, at most nBatch each and spread over the matchers; a path
      // too long for them is left to the caller.
      std::vector<Batch> vecBatches;
      // The share of each matcher, rounded up and capped at nBatch. With 4 matchers and nBatch 16,
      // 40 paths give (40 + 3) / 4 = 10 a batch, and 200 paths give 50, cut to 16. The floor of 1
      // keeps the loop below moving forward.
      const std::size_t nEach = std::max<std::size_t>(
          1, std::min(m_settings.nBatch,
                      (vecPaths.size() + m_settings.nMatchers - 1) / m_settings.nMatchers));
      for (std::size_t n = 0; n < vecPaths.size();) {
        if (vecPaths[n].size() > m_settings.bounds.nMostPathBytes) {
          ++n;
          continue;
        }
        Batch batch;
        batch.nFrom = n;
        // A batch is a contiguous run, so an overlong path ends it: if path 2 of 5 is too long,
        // the batches are paths 0-1 and 3-4.
        while (n < vecPaths.size() && batch.nPaths < nEach &&
               vecPaths[n].size() <= m_settings.bounds.nMostPathBytes) {
          ++batch.nPaths;
          ++n;
        }
        vecBatches.push_back(batch);
      }
      const std::size_t nWanted = std::min<std::size_t>(m_settings.nMatchers, vecBatches.size());
      while (m_vecMatchers.size() < nWanted && m_eState == State::kReady) {
        Matcher matcher;
        if (!Spawn(matcher)) {
          break;
        }
        m_vecMatchers.push_back(matcher);
      }
      std::vector<std::optional<Busy>> vecBusy(m_vecMatchers.size());
      std::size_t nNext = 0;  // the next batch not yet handed out (failed ones go again)
      std::vector<std::size_t> vecAgain;
      // Batches neither answered nor given up; the loop below ends when it reaches 0.
      std::size_t nOpen = vecBatches.size();
      // The members it changes are handed to it where the lock is seen held.
      const auto fail = [&](std::size_t nMatcher, Matcher& matcher, unsigned& nReplaced) {
        // Taken before the reset, which destroys the Busy that holds the index.
        Batch& batch = vecBatches[vecBusy[nMatcher]->nBatch];
        vecBusy[nMatcher].reset();
        Retire(matcher);
        ++nReplaced;
        if (++batch.nTries < 2) {
          vecAgain.push_back(static_cast<std::size_t>(&batch - vecBatches.data()));
        } else {
          batch.bDone = true;  // left to the caller
          --nOpen;
        }
      };
      while (nOpen > 0) {
        // Hand out a batch to each matcher that has none.
        for (std::size_t m = 0; m < m_vecMatchers.size(); ++m) {
          if (vecBusy[m] || (vecAgain.empty() && nNext == vecBatches.size())) {
            continue;
          }
          if (m_vecMatchers[m].nFd < 0 && !Spawn(m_vecMatchers[m])) {
            continue;
          }
          std::size_t nBatch = 0;
          if (!vecAgain.empty()) {
            nBatch = vecAgain.back();
            vecAgain.pop_back();
          } else {
            nBatch = nNext++;
          }
          const Batch& batch = vecBatches[nBatch];
          CWireOut out(Wire::kAsk);
          out.Number64(m_nGeneration);
          out.Number(static_cast<std::uint32_t>(batch.nPaths));
          for (std::size_t n = batch.nFrom; n < batch.nFrom + batch.nPaths; ++n) {
            out.Text(vecPaths[n]);
          }
          // The time starts before the question is written, so a matcher that does not read its
          // socket is caught by the same deadline.
          const Clock::time_point deadline = Clock::now() + Allowance(batch.nPaths);
          vecBusy[m] = Busy{nBatch, deadline, {}};
          if (!WriteAll(m_vecMatchers[m].nFd, out.Bytes(), deadline).Ok()) {
            fail(m, m_vecMatchers[m], m_stats.nReplaced);
          }
        }
        std::vector<pollfd> vecPoll;
        std::vector<std::size_t> vecWho;
        Clock::time_point soonest = Clock::time_point::max();
        for (std::size_t m = 0; m < m_vecMatchers.size(); ++m) {
          if (vecBusy[m]) {
            vecPoll.push_back({m_vecMatchers[m].nFd, POLLIN, 0});
            vecWho.push_back(m);
            soonest = std::min(soonest, vecBusy[m]->deadline);
          }
        }
        if (vecPoll.empty()) {
          // No matcher to hand the rest to: they are the caller's.
          for (Batch& batch : vecBatches) {
            batch.bDone = true;
          }
          break;
        }
        // The cast drops the fraction of a millisecond, so 1 is added: 2.7 ms left becomes 3, not
        // 2. Without it the loop would spin through the last fraction with a wait of 0. A deadline
        // already past gives a wait of 0 at least.
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now());
        const int nReady = poll(vecPoll.data(), vecPoll.size(),
                                std::max<int>(0, static_cast<int>(wait.count()) + 1));
        if (nReady < 0 && errno != EINTR) {
          break;
        }
        // Also run after a timeout or an interrupted poll, where revents are still 0, so that the
        // deadlines are checked.
        for (std::size_t i = 0; i < vecPoll.size(); ++i) {
          const std::size_t m = vecWho[i];
          Busy& busy = *vecBusy[m];
          if ((vecPoll[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            if (Clock::now() >= busy.deadline) {
              fail(m, m_vecMatchers[m],
                   m_stats.nReplaced);  // it hangs: killed, and its batch asked again
            }
            continue;
          }
          char buffer[1 << 16];
          // MSG_DONTWAIT keeps one matcher from blocking the loop that serves them all. A return
          // of 0 is end of file: the matcher has closed its end.
          const ssize_t nRead = recv(m_vecMatchers[m].nFd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (nRead <= 0 && !(nRead < 0 && (errno == EAGAIN || errno == EINTR))) {
            fail(m, m_vecMatchers[m], m_stats.nReplaced);  // it died
            continue;
          }
          if (nRead > 0) {
            busy.strIn.append(buffer, static_cast<std::size_t>(nRead));
          }
          Batch& batch = vecBatches[busy.nBatch];
          std::uint64_t nGeneration = 0;
          std::vector<std::optional<std::string>> vecBatchRules;
          bool bBad = false;
          // A rule is no longer than the largest the matchers may hold.
          if (ParseAnswer(busy.strIn, batch.nPaths, m_settings.bounds.nHeadroomBytes, nGeneration,
                          vecBatchRules, bBad)) {
            if (nGeneration != m_nGeneration) {
              fail(m, m_vecMatchers[m],
                   m_stats.nReplaced);  // its rules are not those in force: never taken
              continue;
            }
            for (std::size_t n = 0; n < batch.nPaths; ++n) {
              // Positions within a batch are turned back into those of vecPaths: the second path
              // of a batch that starts at 3 goes to slot 4. Batches can therefore finish in any
              // order.
              vecRules[batch.nFrom + n] = std::move(vecBatchRules[n]);
              vecAnswered[batch.nFrom + n] = true;
            }
            m_stats.nAsked += batch.nPaths;
            batch.bDone = true;
            --nOpen;
            vecBusy[m].reset();
          } else if (bBad) {
            fail(m, m_vecMatchers[m], m_stats.nReplaced);
          }
        }
      }
    }
  }
  static const std::string s_strNone;
  // Runs after the lock's scope has ended, so a callback may call the pool again without waiting
  // on its own thread.
  for (std::size_t n = 0; n < vecPaths.size(); ++n) {
    if (!vecAnswered[n]) {
      each(n, Answer::kUnanswered, s_strNone);
    } else if (vecRules[n]) {
      each(n, Answer::kMatch, *vecRules[n]);
    } else {
      each(n, Answer::kNoMatch, s_strNone);
    }
  }
}

// Holds the lock for the whole load, so questions wait until it is settled which rules are in
// force.
Status CMatcherPool::Reload(const std::string& strDocument) {
  CMutexLock lock(m_mutex);
  ReadLoaded(std::chrono::milliseconds(0));
  if (m_eState != State::kReady) {
    return Status::Failure("the pool does not answer");
  }
  // The document travels as a descriptor of an in-memory file, so its size is not bound by that of
  // a control message.
  const int nMemory = memfd_create("vulfix-rules", MFD_CLOEXEC);
  if (nMemory < 0) {
    return Status::FromErrno(errno);
  }
  Status written;
  // A write may take part of the data, so it goes on from nAt; an interrupted one is tried again.
  for (std::size_t nAt = 0; nAt < strDocument.size() && written.Ok();) {
    const ssize_t nWritten = write(nMemory, strDocument.data() + nAt, strDocument.size() - nAt);
    if (nWritten > 0) {
      nAt += static_cast<std::size_t>(nWritten);
    } else if (nWritten < 0 && errno != EINTR) {
      written = Status::FromErrno(errno);
    }
  }
  ControlMessage load{Wire::kLoad};
  load.nGeneration = m_nGeneration + 1;
  Status sent = written.Ok() ? SendControl(m_nControl, load, nMemory) : written;
  close(nMemory);
  ControlMessage loaded{};
  int nPassed = -1;
  if (sent.Ok()) {
    sent = ReceiveControl(m_nControl, loaded, nPassed);  // as long as the load takes
  }
  if (nPassed >= 0) {
    close(nPassed);
  }
  // After a broken exchange it is not known what the forker holds, so the pool is given up. A
  // refusal, below, is a proper reply: the generation, the rule count and the running matchers
  // stay as they were.
  if (!sent.Ok()) {
    m_eState = State::kUnused;
    return sent;
  }
  if (loaded.nValue != kForkerLoaded) {
    return Status::Failure("the document was refused");
  }
  // The matchers of the rules before go; the next question forks those of the new ones.
  for (Matcher& matcher : m_vecMatchers) {
    Retire(matcher);
  }
  m_vecMatchers.clear();
  m_nGeneration = loaded.nGeneration;
  m_nRules = loaded.nRules;
  return {};
}

std::vector<pid_t> CMatcherPool::Matchers() {
  CMutexLock lock(m_mutex);
  std::vector<pid_t> vecPids;
  for (const Matcher& matcher : m_vecMatchers) {
    if (matcher.nPid > 0) {
      vecPids.push_back(matcher.nPid);
    }
  }
  return vecPids;
}

// A copy: the running counters are not reset, while the matcher count and the largest private
// memory are measured afresh at each call.
CMatcherPool::Stats CMatcherPool::TakeStats() {
  CMutexLock lock(m_mutex);
  Stats stats = m_stats;
  stats.nMatchers = 0;
  for (const Matcher& matcher : m_vecMatchers) {
    if (matcher.nPid > 0) {
      ++stats.nMatchers;
      stats.nMostPrivateKb = std::max(stats.nMostPrivateKb, PrivateKbOf(matcher.nPid));
    }
  }
  return stats;
}

}  // namespace vulfix_scan
