// The baseline: the last live set of a watch, kept in its state directory after each sync, with
// each file's identity (its facts, and its digest where --hash asked for one), so that the next
// start tells what changed while the watch was stopped: the files that appeared, went, or changed.
//
// Its file, DIR/baseline, is text, one item a line, every path and rule text escaped as a scan's
// text records are (no tab, newline or NUL in a field):
//   vulfix-baseline 1
//   machine MACHINE_ID|-            the host that wrote it
//   generation N                    of the run that wrote it
//   instance HEX                    of the run that wrote it: 32 hex digits
//   written TIME                    RFC 3339, UTC
//   rules SHA256                    the document in force
//   roots N, then N lines: root ROOT
//   texts N, then N lines: text RULE     each rule text once
//   files N, then N lines, in byte order of the paths, each once:
//     PATH<TAB>TEXT<TAB>MODE<TAB>DEVICE<TAB>INODE<TAB>LINKS<TAB>UID<TAB>GID<TAB>SIZE<TAB>
//     MTIME<TAB>CTIME<TAB>SHA256|-   (TEXT: the rule's number among the texts; MODE in octal;
//                                     times as SECONDS.NANOSECONDS; a file whose facts were
//                                     not taken has inode 0, which no file has)
//   sha256 HEX                      of every byte before this line
// It is read strictly: a file that is not exactly this (its digest wrong, a line or a number out
// of form, a count that does not hold, paths out of order) is refused whole, never half trusted.
#ifndef MORVILVULFIX_SCAN_WATCH_BASELINE_H_
#define MORVILVULFIX_SCAN_WATCH_BASELINE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Status.h"
#include "watch/FileFacts.h"

namespace vulfix_scan {

struct BaselineEntry {
  std::string strPath;
  std::string strRule;  // the rule text it matched
  FileFacts facts;
  std::string strSha256;  // of what it held; empty where it was not hashed
};

struct Baseline {
  std::string strMachine;  // /etc/machine-id of the host that wrote it, or empty
  unsigned long long nGeneration = 0;
  std::string strInstance;  // of the run that wrote it
  std::string strWritten;   // RFC 3339
  std::string strRulesDigest;
  std::vector<std::string> vecRoots;
  std::vector<BaselineEntry> vecEntries;  // in byte order of their paths, each path once
};

// The name of its file in the state directory.
inline constexpr char kBaselineFile[] = "baseline";
// The largest baseline kept or read: a live set larger than this is not kept (the next start
// then compares with nothing), and a file larger than it is refused.
inline constexpr std::size_t kMaxBaselineBytes = std::size_t{1} << 30;

// `baseline` as its file holds it. Its entries must be in byte order, each path once.
std::string EncodeBaseline(const Baseline& baseline);
// Reads `text` into `baseline`; a failure says what is wrong with it, and leaves `baseline`
// empty.
Status DecodeBaseline(std::string_view text, Baseline& baseline);

// Keeps `baseline` in the state directory `strDirectory` (watch/StateFiles.h: a file of a new
// name, synced, renamed into place, under the directory's lock): a failure when the directory is
// refused or missing, or when the baseline would be larger than `nMaxBytes`.
Status WriteBaseline(const std::string& strDirectory, const Baseline& baseline,
                     std::size_t nMaxBytes = kMaxBaselineBytes);

// The baseline kept in `strDirectory`, in `baseline`, for a watch of `vecRoots` on the machine
// `strMachine`: `bHave` false (and ok) when there is none. A failure when it cannot be read,
// is not a baseline (corrupt, cut short, of another version), or is foreign: written on another
// machine (a cloned image's) or for other roots. The caller starts afresh then, comparing with
// nothing.
Status ReadBaseline(const std::string& strDirectory, const std::string& strMachine,
                    const std::vector<std::string>& vecRoots, Baseline& baseline, bool& bHave,
                    std::size_t nMaxBytes = kMaxBaselineBytes);

// Each file of `baseline` that is not as it was, as found at its path now (lstat: for a reader
// that shows it, not for the watch, whose walk takes facts from descriptors): (path, "gone",
// "replaced", "modified" or "attributes"), in the baseline's order.
std::vector<std::pair<std::string, std::string>> DifferencesNow(const Baseline& baseline);

// Takes the baseline kept in `strDirectory` away (it no longer tells what the feed's consumers
// hold); ok when there is none.
Status RemoveBaseline(const std::string& strDirectory);

// The baseline kept in `strDirectory` as it is, for a reader that only shows it (--report): the
// directory opened to read (CStateDirectory::OpenToRead()), no identity checked.
Status LoadBaseline(const std::string& strDirectory, Baseline& baseline, bool& bHave,
                    std::size_t nMaxBytes = kMaxBaselineBytes);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_BASELINE_H_
