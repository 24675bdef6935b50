/*
 * Turns the raw bytes of an event into values: a pidfd, a directory's handle with an entry's name,
 * and kinds of FileEvent. FindInfo() picks the record and keeps it within the event; the functions
 * here then check that what they take from it fits its length. Headers are copied out before use,
 * as a record may lie at an address not aligned for its struct.
 */
#include "watch/sources/FanotifyRecords.h"

#include <utility>

namespace vulfix_scan {

bool IsPidFdRecord(const fanotify_event_info_header& info) {
  // A record too short for its pidfd is passed over, so whoever finds one may copy the whole
  // struct.
  return info.info_type == FAN_EVENT_INFO_TYPE_PIDFD &&
         info.len >= sizeof(fanotify_event_info_pidfd);
}

int PidFdOf(const char* pAt, const char* const pEnd) {
  fanotify_event_info_header info{};
  const char* const pRecord = FindInfo(pAt, pEnd, info, IsPidFdRecord);
  if (pRecord == nullptr) {
    return -1;
  }
  fanotify_event_info_pidfd record{};
  std::memcpy(&record, pRecord, sizeof record);
  return record.pidfd;
}

bool ReadDirectoryRecord(const char* pAt, const char* const pEnd, unsigned nMaxHandleBytes,
                         DirectoryRecord& record) {
  // The record with the handle: its header, the file system's id, the handle, the name.
  fanotify_event_info_header info{};
  pAt = FindInfo(pAt, pEnd, info, [](const fanotify_event_info_header& found) {
    return found.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
           found.info_type == FAN_EVENT_INFO_TYPE_DFID ||
           found.info_type == FAN_EVENT_INFO_TYPE_FID;
  });
  if (pAt == nullptr) {
    return false;
  }
  const char* const pRecordEnd = pAt + info.len;
  const char* const pHandle = pAt + offsetof(fanotify_event_info_fid, handle);
  // The comparison is signed: a record of the bare header ends before pHandle, and that negative
  // difference must count as too short.
  if (pRecordEnd - pHandle < static_cast<std::ptrdiff_t>(sizeof(file_handle))) {
    return false;
  }
  file_handle header{};
  std::memcpy(&header, pHandle, sizeof header);
  const auto nRoom = static_cast<std::size_t>(pRecordEnd - pHandle) - sizeof(file_handle);
  // nRoom cannot have wrapped, thanks to the check above. The caller copies handle_bytes bytes
  // relying on this test.
  if (header.handle_bytes > nMaxHandleBytes || nRoom < header.handle_bytes) {
    return false;
  }
  const char* const pszName = pHandle + sizeof(file_handle) + header.handle_bytes;
  record.nHandleBytes = header.handle_bytes;
  record.nHandleType = header.handle_type;
  record.nInfoType = info.info_type;
  // pFsid and pBytes point into the caller's buffer and are valid only as long as it is; strName
  // is a copy.
  record.pFsid = pAt + offsetof(fanotify_event_info_fid, fsid);
  record.pBytes = reinterpret_cast<const unsigned char*>(pHandle + sizeof(file_handle));
  record.strName.clear();
  if (info.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
    // Bounded by the record's end, as a NUL may be missing; with no bytes left the name is empty.
    record.strName.assign(pszName,
                          strnlen(pszName, static_cast<std::size_t>(pRecordEnd - pszName)));
  }
  return true;
}

std::vector<FileEvent::Kind> KindsOf(std::uint64_t nMask) {
  // The table's order is the order of the result: FAN_CREATE with FAN_DELETE gives kRemoved, then
  // kMade. Bits not listed, such as FAN_ONDIR, add nothing, and FAN_ATTRIB with FAN_MODIFY gives
  // kChanged twice.
  constexpr std::pair<std::uint64_t, FileEvent::Kind> kKinds[] = {
      {FAN_MOVED_FROM, FileEvent::Kind::kMovedFrom}, {FAN_DELETE, FileEvent::Kind::kRemoved},
      {FAN_CREATE, FileEvent::Kind::kMade},          {FAN_MOVED_TO, FileEvent::Kind::kMovedTo},
      {FAN_CLOSE_WRITE, FileEvent::Kind::kWritten},  {FAN_ATTRIB, FileEvent::Kind::kChanged},
      {FAN_MODIFY, FileEvent::Kind::kChanged},
  };
  std::vector<FileEvent::Kind> vecKinds;
  for (const auto& [nBit, eKind] : kKinds) {
    if ((nMask & nBit) != 0) {
      vecKinds.push_back(eKind);
    }
  }
  return vecKinds;
}

}  // namespace vulfix_scan
