// The reading of fanotify's records, on any bytes: whatever the buffer holds, every event found
// lies within it, every directory's record within its event, every handle within its record, and
// every pidfd replaced is replaced in place, with nothing else of the buffer changed.
#include <sys/fanotify.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "watch/sources/FanotifyRecords.h"

namespace {

constexpr unsigned kMaxHandleBytes = 128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  // Copied to a buffer of its own size, so that a read past it is caught.
  std::vector<char> vecBuffer(pData, pData + nSize);
  const char* const p = vecBuffer.data();
  fanotify_event_metadata event{};
  std::size_t nEventAt = 0;
  std::size_t nLastEnd = 0;
  for (std::size_t nNext = 0; vulfix_scan::NextEvent(p, nSize, nNext, event, nEventAt);) {
    if (nEventAt != nLastEnd || nNext != nEventAt + event.event_len || nNext > nSize ||
        event.event_len < FAN_EVENT_METADATA_LEN) {
      vulfix_fuzz::Fail("an event found does not follow the one before it within the buffer");
    }
    nLastEnd = nNext;
    if (vulfix_scan::KindsOf(event.mask).size() > 7) {
      vulfix_fuzz::Fail("a mask tells more kinds than there are");
    }
    if (!vulfix_scan::MetadataReadable(event)) {
      continue;
    }
    const char* const pRecords = p + nEventAt + event.metadata_len;
    const char* const pEnd = p + nEventAt + event.event_len;
    vulfix_scan::PidFdOf(pRecords, pEnd);
    vulfix_scan::DirectoryRecord record;
    if (vulfix_scan::ReadDirectoryRecord(pRecords, pEnd, kMaxHandleBytes, record)) {
      const auto* const pBytes = reinterpret_cast<const char*>(record.pBytes);
      if (record.pFsid < pRecords || record.nHandleBytes > kMaxHandleBytes || pBytes < pRecords ||
          pBytes + record.nHandleBytes > pEnd ||
          pBytes + record.nHandleBytes + record.strName.size() > pEnd ||
          record.strName.find('\0') != std::string::npos) {
        vulfix_fuzz::Fail("a directory's record read past its event");
      }
    }
  }
  // Every pidfd replaced, in place: a second pass sees only the replacements, and the rest of
  // the buffer is as it was.
  std::vector<char> vecReplaced = vecBuffer;
  std::size_t nReplaced = 0;
  vulfix_scan::ForEachPidFd(vecReplaced.data(), nSize, [&nReplaced](std::uint64_t, int& nPidFd) {
    nPidFd = FAN_NOPIDFD;
    ++nReplaced;
  });
  std::size_t nSeen = 0;
  vulfix_scan::ForEachPidFd(vecReplaced.data(), nSize, [&nSeen](std::uint64_t, int& nPidFd) {
    if (nPidFd != FAN_NOPIDFD) {
      vulfix_fuzz::Fail("a pidfd replaced was not written back");
    }
    ++nSeen;
  });
  if (nSeen != nReplaced) {
    vulfix_fuzz::Fail("the pidfds found changed with their replacement");
  }
  std::size_t nChanged = 0;
  for (std::size_t n = 0; n < nSize; ++n) {
    if (vecReplaced[n] != vecBuffer[n]) {
      ++nChanged;
    }
  }
  if (nChanged > nReplaced * sizeof(int)) {
    vulfix_fuzz::Fail("replacing the pidfds changed more than their bytes");
  }
  return 0;
}
