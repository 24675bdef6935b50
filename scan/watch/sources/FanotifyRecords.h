// The records fanotify hands over in a read: each event's metadata, followed by its info records
// (a directory's handle and an entry's name, a pidfd). Reading them is pure: nothing here asks the
// kernel, so that any buffer, however malformed, is read without harm.
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_FANOTIFYRECORDS_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_FANOTIFYRECORDS_H_

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// The first of an event's info records, from `pAt` to `pEnd`, that `wanted` takes, with its
// header in `info`; null when none does or the records are malformed.
template <typename Char, typename Wanted>
Char* FindInfo(Char* pAt, Char* pEnd, fanotify_event_info_header& info, Wanted wanted) {
  while (pEnd - pAt >= static_cast<std::ptrdiff_t>(sizeof info)) {
    std::memcpy(&info, pAt, sizeof info);
    if (info.len < sizeof info || info.len > pEnd - pAt) {
      return nullptr;
    }
    if (wanted(info)) {
      return pAt;
    }
    pAt += info.len;
  }
  return nullptr;
}

// Whether an event's metadata can be read: its version is the one known and its length lies
// within the event's.
inline bool MetadataReadable(const fanotify_event_metadata& event) {
  return event.vers == FANOTIFY_METADATA_VERSION && event.metadata_len >= FAN_EVENT_METADATA_LEN &&
         event.metadata_len <= event.event_len;
}

// The event at `nAt` in the buffer `p` of `nBytes`, its metadata copied out into `event` (the
// events follow each other at 4-byte steps: a header is never read in place), `nAt` moved past
// it. Returns false at the end of the buffer, and at an event whose length does not lie within it.
inline bool NextEvent(const char* p, std::size_t nBytes, std::size_t& nAt,
                      fanotify_event_metadata& event, std::size_t& nEventAt) {
  if (nAt > nBytes || nBytes - nAt < FAN_EVENT_METADATA_LEN) {
    return false;
  }
  std::memcpy(&event, p + nAt, FAN_EVENT_METADATA_LEN);
  if (event.event_len < FAN_EVENT_METADATA_LEN || event.event_len > nBytes - nAt) {
    return false;
  }
  nEventAt = nAt;
  nAt += event.event_len;
  return true;
}

bool IsPidFdRecord(const fanotify_event_info_header& info);

// Calls `each` with the mask of every event in the buffer `p` of `nBytes` and with the pidfd it
// carries, which `each` may replace (with FAN_NOPIDFD, say).
template <typename Each>
void ForEachPidFd(char* p, std::size_t nBytes, Each each) {
  fanotify_event_metadata event{};
  std::size_t nAt = 0;
  for (std::size_t nNext = 0; NextEvent(p, nBytes, nNext, event, nAt);) {
    fanotify_event_info_header info{};
    char* const pRecord =
        MetadataReadable(event)
            ? FindInfo(p + nAt + event.metadata_len, p + nAt + event.event_len, info, IsPidFdRecord)
            : nullptr;
    if (pRecord != nullptr) {
      fanotify_event_info_pidfd record{};
      std::memcpy(&record, pRecord, sizeof record);
      const int nBefore = record.pidfd;
      each(event.mask, record.pidfd);
      if (record.pidfd != nBefore) {
        std::memcpy(pRecord, &record, sizeof record);
      }
    }
  }
}

// The pidfd among an event's records, from `pAt` to `pEnd`, or -1; negative too when the
// process had ended, or none could be made.
int PidFdOf(const char* pAt, const char* pEnd);

// The directory an event is about, and the entry's name in it, from its records.
struct DirectoryRecord {
  int nInfoType = 0;  // FAN_EVENT_INFO_TYPE_DFID_NAME, _DFID or _FID
  const char* pFsid = nullptr;
  unsigned nHandleBytes = 0;  // of pBytes
  int nHandleType = 0;
  const unsigned char* pBytes = nullptr;  // header.handle_bytes of them
  std::string strName;                    // with DFID_NAME, up to its NUL or its record's end
};

// Reads the first record of an event's records, from `pAt` to `pEnd`, that names a directory by
// its handle (with the entry's name or without). Returns false when there is none, or it is
// malformed: shorter than its handle, or a handle longer than `nMaxHandleBytes`.
bool ReadDirectoryRecord(const char* pAt, const char* pEnd, unsigned nMaxHandleBytes,
                         DirectoryRecord& record);

// The kinds of FileEvent an event's mask tells of, in the order they are told: the kernel merges
// the events of one entry that follow each other; what went away is told first, so that what is
// there at the end is what is found.
std::vector<FileEvent::Kind> KindsOf(std::uint64_t nMask);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_FANOTIFYRECORDS_H_
