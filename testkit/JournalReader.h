// The journal's side of its native protocol, for tests: a datagram socket bound where the test
// says, and the entries read from it (a datagram, or the sealed memfd one carries), decoded
// field by field. Written from the protocol's description alone, as a plain reference.
#ifndef MORVILVULFIX_TESTKIT_JOURNALREADER_H_
#define MORVILVULFIX_TESTKIT_JOURNALREADER_H_

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vulfix_testkit {

// One entry's fields in the order they came: (NAME, VALUE), VALUE any bytes.
using JournalFields = std::vector<std::pair<std::string, std::string>>;

// Decodes `strEntry`: NAME=VALUE\n, or NAME\n, a little-endian 64-bit length, VALUE, \n. Returns
// false (and what it decoded so far) when the entry breaks the protocol.
bool DecodeJournalEntry(const std::string& strEntry, JournalFields& fields);

// The value of the first field NAME, or "" (and `pbFound` false) when there is none.
std::string FieldOf(const JournalFields& fields, const std::string& strName,
                    bool* pbFound = nullptr);

// A datagram socket bound to a fresh path, as the journal's is, and a service manager's
// notify socket.
class CJournalSocket {
 public:
  // Binds a socket at `strPath` (removed first and again at the end).
  explicit CJournalSocket(std::string strPath);
  ~CJournalSocket();
  CJournalSocket(const CJournalSocket&) = delete;
  CJournalSocket& operator=(const CJournalSocket&) = delete;

  bool Ok() const { return m_nFd >= 0; }
  const std::string& Path() const { return m_strPath; }
  int Fd() const { return m_nFd; }

  // One entry as received, waiting at most `timeout`: the datagram's bytes, or the memfd's when
  // it carries one (`pbMemfd` says which, `pbSealed` whether the memfd was sealed against every
  // change). False when none came in time.
  bool Receive(std::string& strEntry, std::chrono::milliseconds timeout, bool* pbMemfd = nullptr,
               bool* pbSealed = nullptr);

 private:
  std::string m_strPath;
  int m_nFd = -1;
};

}  // namespace vulfix_testkit

#endif  // MORVILVULFIX_TESTKIT_JOURNALREADER_H_
