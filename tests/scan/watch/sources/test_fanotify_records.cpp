// The reading of fanotify's records, from buffers made here as the kernel lays them out, and
// malformed every way a buffer can be: cut short, with lengths that lie, with records of kinds
// it does not know.
#include <fcntl.h>
#include <sys/fanotify.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "watch/sources/FanotifyRecords.h"

namespace {

using vulfix_scan::DirectoryRecord;
using vulfix_scan::FileEvent;

constexpr unsigned kMaxHandleBytes = 128;

void Append(std::string& out, const void* p, std::size_t nBytes) {
  out.append(static_cast<const char*>(p), nBytes);
}

// An info record's header and body, its length `nLength` as given (the true length when -1).
std::string InfoRecord(std::uint8_t nType, const std::string& strBody, int nLength = -1) {
  fanotify_event_info_header header{};
  header.info_type = nType;
  header.len = static_cast<std::uint16_t>(nLength >= 0 ? static_cast<std::size_t>(nLength)
                                                       : sizeof header + strBody.size());
  std::string out;
  Append(out, &header, sizeof header);
  return out + strBody;
}

// The body of a directory's record: the file system's id, the handle (its header saying
// `nHandleBytes`, followed by `strHandle`), the name with its NUL unless `bNul` is false.
std::string DirectoryBody(unsigned nHandleBytes, const std::string& strHandle, int nHandleType,
                          const std::string& strName, bool bNul = true) {
  std::string out(sizeof(__kernel_fsid_t), '\x07');
  file_handle handle{};
  handle.handle_bytes = nHandleBytes;
  handle.handle_type = nHandleType;
  Append(out, &handle, sizeof handle);
  out += strHandle;
  out += strName;
  if (bNul) {
    out += '\0';
  }
  return out;
}

std::string PidFdBody(int nPidFd) {
  std::string out;
  Append(out, &nPidFd, sizeof nPidFd);
  return out;
}

// An event: its metadata, then `strRecords`; its lengths as given when not -1.
std::string Event(std::uint64_t nMask, const std::string& strRecords, int nEventLength = -1,
                  int nMetadataLength = -1, std::uint8_t nVersion = FANOTIFY_METADATA_VERSION) {
  fanotify_event_metadata metadata{};
  metadata.event_len =
      static_cast<std::uint32_t>(nEventLength >= 0 ? static_cast<std::size_t>(nEventLength)
                                                   : FAN_EVENT_METADATA_LEN + strRecords.size());
  metadata.vers = nVersion;
  metadata.metadata_len = static_cast<std::uint16_t>(
      nMetadataLength >= 0 ? static_cast<std::size_t>(nMetadataLength) : FAN_EVENT_METADATA_LEN);
  metadata.mask = nMask;
  metadata.fd = FAN_NOFD;
  metadata.pid = 42;
  std::string out;
  Append(out, &metadata, FAN_EVENT_METADATA_LEN);
  return out + strRecords;
}

// Every event NextEvent() finds in `strBuffer`, by where it starts.
std::vector<std::size_t> EventsIn(const std::string& strBuffer) {
  std::vector<std::size_t> vecAt;
  fanotify_event_metadata event{};
  std::size_t nEventAt = 0;
  for (std::size_t nNext = 0;
       vulfix_scan::NextEvent(strBuffer.data(), strBuffer.size(), nNext, event, nEventAt);) {
    vecAt.push_back(nEventAt);
  }
  return vecAt;
}

// The events of a buffer: whole ones are found in order, and the walk stops at the first whose
// length does not lie within the buffer or within reason.
TEST(FanotifyRecordsTest, EventsAreFoundWhileTheirLengthsHold) {
  const std::string strOne = Event(FAN_CREATE, InfoRecord(FAN_EVENT_INFO_TYPE_PIDFD, PidFdBody(5)));
  const std::string strTwo = Event(FAN_DELETE, "");
  struct Case {
    const char* pszWhat;
    std::string strBuffer;
    std::vector<std::size_t> vecExpected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"two whole events", strOne + strTwo, {0, strOne.size()}},
      {"metadata cut short", strOne + strTwo.substr(0, FAN_EVENT_METADATA_LEN - 1), {0}},
      {"an event cut short",
       strOne + strTwo + strOne.substr(0, strOne.size() - 1),
       {0, strOne.size()}},
      {"a length shorter than the metadata", Event(FAN_CREATE, "", FAN_EVENT_METADATA_LEN - 1), {}},
      {"a length past the buffer", Event(FAN_CREATE, "", 4096), {}},
      {"a length of zero, then more", Event(FAN_CREATE, "", 0) + strTwo, {}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(EventsIn(test.strBuffer), test.vecExpected) << test.pszWhat;
  }
}

// Metadata is read only when its version is the one known and its length lies within the event.
TEST(FanotifyRecordsTest, MetadataIsReadOnlyWhenItsVersionAndLengthHold) {
  struct Case {
    const char* pszWhat;
    std::string strEvent;
    bool bReadable;
  };
  const Case cases[] = {
      {"as the kernel gives it", Event(FAN_CREATE, ""), true},
      {"another version", Event(FAN_CREATE, "", -1, -1, FANOTIFY_METADATA_VERSION + 1), false},
      {"metadata shorter than its fields", Event(FAN_CREATE, "", -1, FAN_EVENT_METADATA_LEN - 1),
       false},
      {"metadata longer than the event", Event(FAN_CREATE, "", -1, FAN_EVENT_METADATA_LEN + 8),
       false},
      {"metadata longer, within the event",
       Event(FAN_CREATE, std::string(8, '\0'), -1, FAN_EVENT_METADATA_LEN + 8), true},
  };
  for (const Case& test : cases) {
    fanotify_event_metadata event{};
    std::memcpy(&event, test.strEvent.data(), FAN_EVENT_METADATA_LEN);
    EXPECT_EQ(vulfix_scan::MetadataReadable(event), test.bReadable) << test.pszWhat;
  }
}

// The directory's record among an event's records: found past records of other kinds, refused
// when malformed, its name read up to its NUL or its record's end.
TEST(FanotifyRecordsTest, TheDirectorysRecordIsReadOrRefused) {
  const std::string strHandle(8, '\x2a');
  const std::string strDirectory = DirectoryBody(8, strHandle, 1, "entry");
  struct Case {
    const char* pszWhat;
    std::string strRecords;
    bool bRead;
    int nInfoType;
    std::string strName;
  };
  const Case cases[] = {
      {"a directory and a name", InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, strDirectory), true,
       FAN_EVENT_INFO_TYPE_DFID_NAME, "entry"},
      {"a directory alone",
       InfoRecord(FAN_EVENT_INFO_TYPE_DFID, DirectoryBody(8, strHandle, 1, "")), true,
       FAN_EVENT_INFO_TYPE_DFID, ""},
      {"the object itself", InfoRecord(FAN_EVENT_INFO_TYPE_FID, DirectoryBody(8, strHandle, 1, "")),
       true, FAN_EVENT_INFO_TYPE_FID, ""},
      {"after a pidfd and a kind unknown",
       InfoRecord(FAN_EVENT_INFO_TYPE_PIDFD, PidFdBody(3)) + InfoRecord(99, "abcd") +
           InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, strDirectory),
       true, FAN_EVENT_INFO_TYPE_DFID_NAME, "entry"},
      {"a name without its NUL, to the record's end",
       InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, DirectoryBody(8, strHandle, 1, "cut", false)),
       true, FAN_EVENT_INFO_TYPE_DFID_NAME, "cut"},
      {"none", "", false, 0, ""},
      {"kinds unknown only", InfoRecord(99, "abcd") + InfoRecord(FAN_EVENT_INFO_TYPE_ERROR, "ab"),
       false, 0, ""},
      {"a record length shorter than its header",
       InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, strDirectory, 2), false, 0, ""},
      {"a record length of zero before the directory's",
       InfoRecord(99, "", 0) + InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, strDirectory), false, 0,
       ""},
      {"a record length past the event",
       InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, strDirectory,
                  static_cast<int>(strDirectory.size() + 64)),
       false, 0, ""},
      {"a record shorter than a handle's header",
       InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, std::string(sizeof(__kernel_fsid_t) + 3, '\0')),
       false, 0, ""},
      {"a handle longer than any",
       InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME,
                  DirectoryBody(kMaxHandleBytes + 1, strHandle, 1, "x")),
       false, 0, ""},
      {"a handle longer than its record",
       InfoRecord(FAN_EVENT_INFO_TYPE_DFID, DirectoryBody(64, strHandle, 1, "", false)), false, 0,
       ""},
      {"a handle as long as its record, no name",
       InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, DirectoryBody(8, strHandle, 1, "", false)), true,
       FAN_EVENT_INFO_TYPE_DFID_NAME, ""},
  };
  for (const Case& test : cases) {
    DirectoryRecord record;
    const char* const pAt = test.strRecords.data();
    EXPECT_EQ(vulfix_scan::ReadDirectoryRecord(pAt, pAt + test.strRecords.size(), kMaxHandleBytes,
                                               record),
              test.bRead)
        << test.pszWhat;
    if (!test.bRead) {
      continue;
    }
    EXPECT_EQ(record.nInfoType, test.nInfoType) << test.pszWhat;
    EXPECT_EQ(record.strName, test.strName) << test.pszWhat;
    EXPECT_EQ(record.nHandleBytes, 8u) << test.pszWhat;
    EXPECT_EQ(record.nHandleType, 1) << test.pszWhat;
    ASSERT_NE(record.pBytes, nullptr) << test.pszWhat;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.pBytes), 8), strHandle)
        << test.pszWhat;
    EXPECT_EQ(std::string(record.pFsid, sizeof(__kernel_fsid_t)),
              std::string(sizeof(__kernel_fsid_t), '\x07'))
        << test.pszWhat;
  }
}

// The pidfd an event carries, past other records; -1 without one, or with a record too short to
// hold it.
TEST(FanotifyRecordsTest, ThePidFdIsFoundOrIsMinusOne) {
  struct Case {
    const char* pszWhat;
    std::string strRecords;
    int nPidFd;
  };
  const std::string strDirectory =
      InfoRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, DirectoryBody(8, std::string(8, 'h'), 1, "n"));
  const Case cases[] = {
      {"after the directory", strDirectory + InfoRecord(FAN_EVENT_INFO_TYPE_PIDFD, PidFdBody(9)),
       9},
      {"a process ended", InfoRecord(FAN_EVENT_INFO_TYPE_PIDFD, PidFdBody(FAN_EPIDFD)), FAN_EPIDFD},
      {"none", strDirectory, -1},
      {"a record too short", InfoRecord(FAN_EVENT_INFO_TYPE_PIDFD, "ab"), -1},
      {"behind a length that lies",
       InfoRecord(99, "", 200) + InfoRecord(FAN_EVENT_INFO_TYPE_PIDFD, PidFdBody(9)), -1},
  };
  for (const Case& test : cases) {
    const char* const pAt = test.strRecords.data();
    EXPECT_EQ(vulfix_scan::PidFdOf(pAt, pAt + test.strRecords.size()), test.nPidFd) << test.pszWhat;
  }
}

// Every pidfd of a buffer is handed out with its event's mask, and what replaces it is written
// back in place; events whose metadata cannot be read are passed over.
TEST(FanotifyRecordsTest, EachPidFdIsHandedOutAndReplacedInPlace) {
  std::string strBuffer =
      Event(FAN_CLOSE_WRITE, InfoRecord(FAN_EVENT_INFO_TYPE_PIDFD, PidFdBody(11))) +
      Event(FAN_CREATE,
            InfoRecord(99, "zz") + InfoRecord(FAN_EVENT_INFO_TYPE_PIDFD, PidFdBody(12))) +
      Event(FAN_DELETE, InfoRecord(FAN_EVENT_INFO_TYPE_PIDFD, PidFdBody(13)), -1, -1,
            FANOTIFY_METADATA_VERSION + 1);
  std::vector<std::pair<std::uint64_t, int>> vecSeen;
  vulfix_scan::ForEachPidFd(strBuffer.data(), strBuffer.size(),
                            [&vecSeen](std::uint64_t nMask, int& nPidFd) {
                              vecSeen.emplace_back(nMask, nPidFd);
                              nPidFd = FAN_NOPIDFD;
                            });
  EXPECT_EQ(vecSeen,
            (std::vector<std::pair<std::uint64_t, int>>{{FAN_CLOSE_WRITE, 11}, {FAN_CREATE, 12}}));
  vecSeen.clear();
  vulfix_scan::ForEachPidFd(
      strBuffer.data(), strBuffer.size(),
      [&vecSeen](std::uint64_t nMask, int& nPidFd) { vecSeen.emplace_back(nMask, nPidFd); });
  EXPECT_EQ(vecSeen, (std::vector<std::pair<std::uint64_t, int>>{{FAN_CLOSE_WRITE, FAN_NOPIDFD},
                                                                 {FAN_CREATE, FAN_NOPIDFD}}));
}

// What a mask tells, in the order it is told: what went away first, so that what is there at the
// end is what is found.
TEST(FanotifyRecordsTest, AMasksKindsComeWhatWentAwayFirst) {
  using Kind = FileEvent::Kind;
  struct Case {
    std::uint64_t nMask;
    std::vector<Kind> vecKinds;
  };
  const Case cases[] = {
      {0, {}},
      {FAN_ONDIR, {}},
      {FAN_CREATE | FAN_DELETE, {Kind::kRemoved, Kind::kMade}},
      {FAN_MOVED_TO | FAN_MOVED_FROM, {Kind::kMovedFrom, Kind::kMovedTo}},
      {FAN_CLOSE_WRITE | FAN_CREATE | FAN_MODIFY, {Kind::kMade, Kind::kWritten, Kind::kChanged}},
      {FAN_ATTRIB | FAN_ONDIR, {Kind::kChanged}},
      {FAN_DELETE_SELF | FAN_MOVE_SELF, {}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(vulfix_scan::KindsOf(test.nMask), test.vecKinds) << std::hex << test.nMask;
  }
}

}  // namespace
