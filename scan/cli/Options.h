// The command line of vulfix-scan, parsed by the option table.
#ifndef MORVILVULFIX_SCAN_CLI_OPTIONS_H_
#define MORVILVULFIX_SCAN_CLI_OPTIONS_H_

#include <string>
#include <vector>

#include "Status.h"
#include "walk/EntryKind.h"

namespace vulfix_scan {

enum class OutputFormat { kText, kJson, kFilesWithMatches, kCount, kQuiet };
enum class ColorMode { kAuto, kAlways, kNever };
// The JSON a watch's records are written in (--json=FORM): its own, or the Elastic Common
// Schema's fields.
enum class JsonForm { kNative, kEcs };
// Where --watch learns of changes: fanotify where the kernel and the process's capabilities
// allow it for every root's file system, else inotify; or the one named.
enum class WatchSource { kAuto, kInotify, kFanotify };
// What one run of vulfix-scan does; the options choose exactly one.
enum class Mode { kHelp, kVersion, kReload, kReport, kCheck, kExplain, kWatch, kScan };

// Where the watch's records go (--feed):
//   stdout           standard output (the default)
//   journal          the journal, one entry a record, through its native socket
//   journal:SOCKET   the same through another socket (a relay's, a test's own)
//   fd:N             descriptor N, open for writing, inherited from the caller
//   PATH             the file PATH, made if need be (mode 0644 less the umask), appended to
struct FeedTarget {
  enum class Kind { kStandardOutput, kJournal, kDescriptor, kFile };
  Kind eKind = Kind::kStandardOutput;
  std::string strPath;  // the socket or the file
  int nFd = -1;         // fd:N
};

// Reads --feed's value `strWhere` into `target`; a failure says why it is refused.
Status ParseFeedTarget(const std::string& strWhere, FeedTarget& target);

// Where the journal listens for native entries.
inline constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

struct Options;
// The mode the parsed options choose: --help over --version over the rest, which exclude each
// other.
Mode ModeOf(const Options& options);

struct Options {
  std::string strPlugin;  // empty: $VULFIX_PLUGIN, else the plug-in beside the executable
  std::string strRules;   // "-" for standard input
  std::vector<std::string> vecPaths;  // "-" among them: paths from standard input
  OutputFormat eFormat = OutputFormat::kText;
  JsonForm eJsonForm = JsonForm::kNative;
  ColorMode eColor = ColorMode::kAuto;
  unsigned nTypes = 0;  // TypeBit set by -t; 0: every entry that is not a directory
  std::vector<std::string> vecExcludes;
  long long nMaxDepth = -1;  // -1: no bound
  unsigned nThreads = 0;     // 0: DefaultThreads()
  unsigned nMatchers = 0;    // --matchers: 0: DefaultMatchers() for a document of kPoolRules
  bool bSort = false;
  bool bNull = false;    // -0
  bool bFollow = false;  // -L
  bool bOneFileSystem = false;
  bool bAbsolute = false;
  bool bLineBuffered = false;
  bool bNoProgress = false;
  bool bStats = false;
  bool bCheck = false;
  bool bStrict = false;
  std::vector<std::string> vecTrees;  // --tree: the roots --check checks the keys against
  bool bExplain = false;
  bool bWatch = false;
  bool bNoInitialScan = false;
  bool bReloadWalks = false;  // --reload-walks: a reload walks the roots, whatever the watch knows
  WatchSource eWatchWith = WatchSource::kAuto;
  FeedTarget feed;
  std::string strStateDirectory;  // empty: $STATE_DIRECTORY's first, else none
  bool bHash = false;  // --hash=sha256: match and change records carry their file's digest
  // --hash-max-size: no file larger is hashed (its records say "size").
  unsigned long long nHashMaxBytes = 64ull << 20;
  long long nSyncIntervalSeconds = 0;  // --sync-interval: a sync record this often; 0: none
  long long nReloadPid = 0;            // --reload PID: the watch asked to load again; 0: none
  // --report: the feeds (files, "-" for standard input) and state directories a host's page is
  // made from; empty: no page.
  std::vector<std::string> vecReportSources;
  bool bHelp = false;
  bool bBriefHelp = false;  // -h: a line an option
  bool bVersion = false;
};

// Parses argv by the option table. Long options take a value as --name=VALUE or --name VALUE,
// short ones as -xVALUE or -x VALUE; short options without a value may be grouped (-l0).
// A failure is a usage error, said in words for "vulfix-scan: WHY"; an unknown option is named as
// given, with the closest known one suggested when one is close.
Status ParseOptions(int argc, const char* const* argv, Options& options);

// `strPath` with each run of '/' made one, and without a '/' at its end unless it is "/": how
// the roots of a scan or a watch are written in what they report. "-" stays as it is.
std::string WithSingleSlashes(const std::string& strPath);

// The threads a walk uses when -j is not given: the processors this process may run on, at most
// kMaxDefaultThreads. Chosen with bench/scan-vs-find: on a 200,000-file tree 6 threads take 0.35×
// find's wall time for 1.2× its processor time, where 8 take 0.31× for 1.3× (the walk then waits
// on the kernel's directory reads); with every path asked, 6 match as fast as 1 for 1.03× its
// processor time.
inline constexpr unsigned kMaxDefaultThreads = 6;
unsigned DefaultThreads();

// The processes a scan answers the plug-in's questions with when --matchers is not given: the
// processors this process may run on, for a document of at least kPoolRules rules, once the paths
// to answer at once are worth at least kPoolWork (paths times rules; one running, any number).
// Below that, one: its own. Chosen with bench/scan-vs-find: a question costs a walk of the
// plug-in's list, a few nanoseconds a rule, and handing it over a few microseconds; every path of
// a 50,000-file tree asked of 500 rules takes 0.88x the time with 15 matchers, of 2,000 rules
// 0.44x, of 20 rules 1.2x; 100 paths asked of 10,000 rules (5 ms alone) 0.98x-1.12x.
inline constexpr std::size_t kPoolRules = 1000;
inline constexpr std::size_t kPoolWork = std::size_t{1} << 20;
// A document of this size or more is loaded by the pool as the scan starts, so that its first
// answers do not wait for a load as long as the scan's own (0.5 s at a million rules); a smaller
// one only once the first paths worth the pool's while wait, so that a scan that asks little
// (an empty folder: 1.38x a host that only loads, at 100,000 keys, with the load at once) never
// pays for a second load.
inline constexpr std::size_t kPoolLoadAtOnceBytes = std::size_t{16} << 20;
unsigned DefaultMatchers();

// The known long option closest to `strName` (without "--"), or "" when none is close.
std::string ClosestOption(const std::string& strName);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_CLI_OPTIONS_H_
