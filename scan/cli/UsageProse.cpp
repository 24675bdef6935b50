// What --help and the manual page say besides the options: the prose and the examples.
#include "cli/OptionTable.h"

#include <iterator>

namespace vulfix_scan {

namespace {

// The members are filled by position, and adjacent literals run together until a comma, so the
// commas alone separate the ten texts. A comma lost between two of them would join them and shift
// each later text into the wrong member; one added inside a text would split it. Line breaks in
// the source put nothing into the text: the space between two words has to be inside one of the
// literals, and a paragraph ends only where \n\n is written. A backslash the reader is to see is
// doubled here, so the two that stand for an escaped backslash take four.
const UsageProse kProse = {
    "vulfix-scan [OPTION]... RULES.json [PATH]...",
    "report which paths a rule of a libmorvilVulFix rule document applies to",
    "vulfix-scan loads the rule document RULES.json into the libmorvilVulFix plug-in and asks it, "
    "for each path, whether a rule applies. RULES.json may be '-' for standard input.\n\n"
    "Each PATH that is a directory is walked recursively, in any depth, and every entry in it that "
    "is not a directory is queried, symbolic links included (see -t, -L). Any other PATH is "
    "queried as given. With no PATH, or with '-' as a PATH, path texts are read from standard "
    "input, one per line (NUL-separated with -0), queried as they arrive and without touching the "
    "file system.\n\n"
    "A path is queried as it is written: a rule key written as an absolute path never meets a path "
    "walked from a relative root unless -a is given.",
    "A text record is PATH<TAB>RULE; in both fields a backslash and every control character are "
    "escaped (\\\\, \\t, \\n, \\r, \\xHH), so one match is one line. Records are flushed "
    "one by one when standard output is a terminal or with --line-buffered.",
    "0 if a path matched (with --check: the document is valid and, with --strict, nothing was "
    "reported), 1 if none did (with --check --strict: something was reported), 2 on an error: "
    "usage, unreadable or rejected rule document, plug-in not loadable, unreadable path, failed "
    "write. With -q, a match gives 0 even after an error. With --watch, 6 when the rule document "
    "cannot be read or loaded at the start (see WATCH); --reload gives 0 once the new rules are "
    "in force, 2 otherwise.",
    "a path whose file name some key has is matched by the first key, in document order, that "
    "occurs in it; a key ending in '/' never fires alone.",
    "A path is matched in two steps. First its file name (what follows its last '/') must be the "
    "file name of at least one rule's key; a path whose file name no key has is never matched. "
    "Then the rules are tried in the order the document lists them, and the first rule whose key "
    "occurs anywhere in the path, as a plain substring, wins: its rule text is the answer.\n\n"
    "So a key such as /var/www/ alone never fires: its file name is empty, and no path has an "
    "empty file name. It fires only on a path whose file name some other key names, and then, "
    "written before that key, it wins over it (--check reports such a rule as dormant, and a "
    "later key it shadows as shadowed). --explain tells, for a path, each step.\n\n"
    "A path is matched as it is written: walked from a relative root it is relative, so a key "
    "written as an absolute path meets it only with -a, which makes every path absolute first.",
    "RULES.json is one JSON object (UTF-8, an optional byte-order mark) whose member names are "
    "the keys and whose values are the rule texts: {\"/etc/nginx/nginx.conf\": \"harden "
    "nginx\", \"index.php\": \"web-root\"}. A member whose name is empty, or whose value is "
    "not a non-empty string, is skipped; of two members with the same name the first counts. A "
    "document that is not such an object is rejected whole, with the line and column of the "
    "fault; nothing after a NUL byte counts, and --check warns of one (its line, column and "
    "byte; --strict counts it). A FIFO is read once a writer opens it, waited for 5 seconds at "
    "most (then refused, exit status 2), and so is a writer that sends nothing more for as long; "
    "a directory, a device or a socket is refused at once.",
    "With --watch, vulfix-scan walks each PATH as a scan does, then keeps running and keeps what "
    "it reported true: once the tree and the rules have been quiet, the matches it has reported "
    "and not withdrawn are what vulfix-scan --sort with the same options, roots and rules would "
    "print. A record is a change of state: PATH<TAB>RULE when a path starts to match or its rule "
    "changes, PATH<TAB>\\withdrawn when it stops matching (no rule's text is written so: a "
    "backslash in one is written \\\\, so that a withdrawal is never read as a match); a write "
    "that leaves a path's rule as it was "
    "prints nothing. -l is refused with --watch, and so is a PATH that is not a directory (exit "
    "status 2): a file's match could not be kept true once it is replaced or removed. With -t e "
    "the watch also hears of every write and truncation of a file, closed or not, and looks at "
    "a directory again when an entry comes or goes, so that what it reports as empty is. The way "
    "to each PATH is "
    "watched as the document's is: a PATH that comes to lead to another directory (a link on "
    "the way swapped, a mount made, unmade or moved over it or over a folder on the way) is "
    "named and the watch starts again on what it leads to now, in the same "
    "process, with a new start record (a new instance, the next generation) and a snapshot, so "
    "that a service spends none of its restarts on it; one that leads nowhere (a folder on the "
    "way renamed, or hidden by a mount) is a root removed. A directory reached under several "
    "names, as two PATHs spelt "
    "differently or "
    "through a bind mount inside a PATH, is reported under each, as a scan reports it. The "
    "mount table is followed too: a file system mounted or unmounted below a PATH after the "
    "start is walked again there (a mount event on standard error, and a sync record), so that "
    "what it hid is withdrawn and what it shows is reported; with -x it stays unentered, as in "
    "a scan. One that fanotify cannot watch is named, as at the start.\n\n"
    "With --json each record is one JSON object on a line, which has \"event\" and never "
    "\"log\" (a log line on standard error has \"log\" and never \"event\"); FEED below lists "
    "every record and its fields. A consumer drops what it holds for the host at a start and at "
    "a snapshot; (generation, seq) orders the records of every run of a host. The sha256 of a "
    "sync is the SHA-256 of exactly what vulfix-scan --sort RULES ROOT... prints for the live "
    "matches (each path once, however many PATHs reach it, in both), so that vulfix-scan --sort "
    "RULES ROOT... | sha256sum checks a host once its tree is "
    "quiet. A consumer computes it from the records alone: for each live match, in byte-wise "
    "order of its path's raw bytes (compared as unsigned), the path escaped, a tab, the rule "
    "escaped and a newline, where the raw bytes are those of \"path\" and \"rule\" as UTF-8, "
    "or of \"path_base64\" and \"rule_base64\" decoded, and each byte is escaped thus: 0x5C "
    "(the backslash) as \\\\; 0x09 as \\t; 0x0A as \\n; 0x0D as \\r; every other byte from "
    "0x00 to 0x1F, and 0x7F, as \\x and its two lower-case hex digits (0x01 as \\x01); the two "
    "bytes of a C1 control, 0xC2 followed by 0x80 to 0x9F (U+0080 to U+009F), as \\xc2\\x and "
    "the second byte's two lower-case hex digits (U+0085 as \\xc2\\x85); every other byte "
    "(0x20 to 0x7E but the backslash, and 0x80 to 0xFF otherwise, valid UTF-8 or not, a 0xC2 "
    "before any other byte included) as it is. In the JSON records themselves DEL and the C1 "
    "controls are escaped (\\u007f, \\u0085), as the C0 ones are. With fanotify, a match that came "
    "of a file written or renamed into place has "
    "\"process\":{\"pid\":N, \"uid\":N, \"exe\":PATH}, or {\"pid\":N, \"known\":false, "
    "\"reason\":WHY} when it cannot be named: ended (it had ended before its event was read), "
    "or hidden (running, but /proc does not show it to the watch). The writer is read when its "
    "event is read, not when it "
    "wrote.\n\n"
    "With --json=ecs the records carry the Elastic Common Schema's fields instead: "
    "@timestamp; ecs.version 8.11.0; event.kind (state for the matches of a snapshot and for a "
    "sync, event for the start and every change), event.category [file], event.type ([info] "
    "for a state, [change] for a change, [start], [end] for the stop), event.action (the "
    "record's event), "
    "event.sequence (seq), event.dataset vulfix.feed; file.path, file.name and file.directory; "
    "rule.name (the rule text) and rule.version (the SHA-256 of the document in force); with "
    "fanotify process.pid, process.executable and user.id (the uid, as a string), or "
    "process.pid alone and vulfix.process.known false, with vulfix.process.reason, for a writer "
    "that cannot be named; host.id "
    "(the machine id) and host.name; agent.type vulfix-scan, agent.version and "
    "agent.ephemeral_id (the instance); and vulfix.generation, with vulfix.rules, "
    "vulfix.sha256, vulfix.roots and vulfix.snapshot on the start and vulfix.live and "
    "vulfix.sha256 on a sync, vulfix.reason and vulfix.live on the stop, vulfix.rule_sha256 "
    "and vulfix.rule_size on a toolong.\n\n"
    "With --feed=journal each record is one entry of the journal, sent to its native socket "
    "(/run/systemd/journal/socket) as a datagram, or as a sealed memfd when it is too large for "
    "one, so that no record is ever cut, whatever its size. MESSAGE is the record as above; "
    "MESSAGE_ID is fixed for each kind: start e2f77fc8a1e94cb59bffb2e0e22baa48, match "
    "91492268b6c14f85bd5f00516045b68a, clear 37870d62d1f54fe7809e3447ca3f76d9, sync "
    "e94dd9a9475945d1be6d644b4272b72a, snapshot f8f77cdfee5b46218e791b42c8d5d5e6, toolong "
    "0340ea996995597ee3e6ed5138566f61, stop 95d0d2ce52f32b047b0efd162e3702fe; PRIORITY is 6, "
    "SYSLOG_IDENTIFIER vulfix-scan; "
    "VULFIX_EVENT, VULFIX_SEQ, VULFIX_INSTANCE and VULFIX_GENERATION are on every entry, "
    "VULFIX_PATH and VULFIX_RULE (their raw bytes, whatever they are) on a match, VULFIX_PATH on "
    "a clear, VULFIX_LIVE and VULFIX_SHA256 on a sync and VULFIX_SHA256 (the document's) on the "
    "start, VULFIX_PATH and VULFIX_SHA256 (the rule text's) on a toolong, VULFIX_LIVE on the "
    "stop. journalctl VULFIX_EVENT=match shows the matches alone; the journal's own _HOSTNAME "
    "and _MACHINE_ID name the host. The journal's rate limit counts these entries as it counts "
    "lines: a unit sets it past what a walk writes (LogRateLimitIntervalSec=1s, "
    "LogRateLimitBurst=1000000; 0 is not passed on to journald, which keeps its own) so that a "
    "first walk's records are kept. "
    "Without --json, MESSAGE is the text record.\n\n"
    "Standard error has one line for each load of the rules (its digest, its walk, what it "
    "changed), each document refused, each root removed and each fault; under --json each is a "
    "JSON object with its time (UTC), level (info, warning, error), log (start, load, reject, "
    "overflow, rewalk, mount, unreadable, root, limit, output, state, generation, snapshot, "
    "error), "
    "message "
    "and fields, "
    "and "
    "when "
    "standard "
    "error is the journal's stream ($JOURNAL_STREAM) each line starts with its priority (<3>, "
    "<4>, <6>). SIGHUP loads the rules "
    "again (so does a change of the document); vulfix-scan --reload PID sends it and waits for "
    "the watch's answer in its state directory (the file reload, written once the load's walk is "
    "done or the document refused, after READY=1), so that a unit's ExecReload= fails when the "
    "document is refused; SIGUSR1 writes a line of the watch's state "
    "(matches live, watches, events, paths answered, overflows, walks, reloads, mounts walked, "
    "messages to the service manager dropped, resident memory) and the watch goes on, as --stats "
    "does at its end; SIGUSR2 sends the whole live set again: a snapshot record ({\"event\":"
    "\"snapshot\", ..., \"cause\":\"signal\", \"live\":COUNT, \"sha256\":DOCUMENT}), a match "
    "record for each live match and a sync, where a consumer that joins a running watch starts, "
    "dropping what it held for the host as at a start; --sync-interval=SECONDS writes a sync "
    "that often too. SIGINT and SIGTERM end it at once, its first walk included, whole records "
    "flushed. The five are held from the program's first moment, so that one sent while it "
    "starts (loading the plug-in, reading the document) is heeded once the watch begins.\n\n"
    "Records reach the feed (standard output, a file, a descriptor or the journal) at once when "
    "it has room, else through a queue of at most 1 MiB written by a thread of their own. When a "
    "reader is slower than the records, the queue fills and the watch waits for room, reading no "
    "events meanwhile: should the kernel's queue of events overflow, the watch walks its roots "
    "again (logged, and followed by a sync record), so no record is dropped. A signal to end is "
    "heeded while it waits; at the end the reader is given at most 50 ms, and given up on once "
    "it has taken nothing for 15 ms: what it did not take is dropped, and the output log line "
    "says how many records and bytes. Whole records only: a pipe is handed a record once it has "
    "room for all of it, and a write into a file that fails part-way is cut back to the last "
    "whole record. A reader that goes away is a write that fails: one line (write error: Broken "
    "pipe, and how many records were not written), STOPPING=1 and exit status 2, never a death "
    "by SIGPIPE.\n\n"
    "When $NOTIFY_SOCKET names a socket, the watch speaks the service manager's readiness "
    "protocol: READY=1 with STATUS= after its first walk and after each reload, RELOADING=1 "
    "before one, STOPPING=1 as it ends, and WATCHDOG=1 at half of $WATCHDOG_USEC when that is "
    "set. STATUS= is kept as the watch stands, sent on each change at most once a second: the "
    "matches live and the watches, the rules in force (sha256 and when they were loaded), a "
    "document refused since, and the directories the limit left unwatched. None of them ever "
    "waits: one the manager's full queue cannot take is dropped, and the "
    "state line counts it. The vulfix-scan-watch@.service unit runs it that way "
    "(Type=notify).\n\n"
    "Exit status of a watch: 0 when matches are live as it stops, 1 when none is, 2 after a "
    "fault (a root removed, nothing left to watch, a source or a file system refused, the limit "
    "of watches reached, output that cannot be written, descriptors or memory that ran out), 6 "
    "when the rule document cannot be read or loaded at the start (a configuration to mend, "
    "which a service manager is not to start again: RestartPreventExitStatus=6). From a "
    "terminal (standard input or error one), a watch that SIGINT or SIGTERM ends dies of that "
    "signal once its records are whole, so that the shell sees 130 or 143; elsewhere it keeps "
    "0 or 1, a service's clean stop; a fault stays 2. "
    "What a walk cannot enter is said once with its path and is no fault; a directory whose "
    "mode changes is seen as the watch's user sees it (made readable, it is walked; made "
    "unreadable, what was found in it is withdrawn); what a walk cannot read "
    "for want of descriptors or memory is counted and said once at the end, a fault.\n\n"
    "A fleet keeps every host's matches in one database: each host's rsyslog takes the records "
    "from its journal and sends them over RELP "
    "(/usr/share/vulfix-scan/rsyslog-vulfix-fleet-host.conf, with the collector's name in place "
    "of @COLLECTOR@, as /etc/rsyslog.d/60-vulfix-fleet.conf); the collector, made by "
    "vulfix-fleet-setup of the vulfix-fleet-collector package, stores them in PostgreSQL, one "
    "row a host, watch and path, a match an upsert and a clear a delete, each applied only when "
    "its generation and seq are newer than what the path holds, so that a record late, repeated "
    "or out of order never undoes a newer one. Its view vulfix.digests gives each host's digest "
    "computed from its rows as a sync computes it, beside the host's last sync, and whether they "
    "agree; vulfix.gaps the seq missing in a run.",
    "find(1), xargs(1), grep(1), inotify(7), fanotify(7), systemd.service(5), sd_notify(3), "
    "rsyslogd(8), systemd-journal-remote(8)",
};

// Each row is a command and what it is for. The commands follow the rules ParseOptions enforces
// and should be tried again when those change: "-l0" works because neither letter takes a value,
// the find pipeline gives no PATH and so reads paths from standard input, which is allowed because
// the rules come from a file, --check gets by with the document alone, and --explain has the PATH
// it insists on. In the second row "etc" is a relative root, so its paths would start with "etc/"
// and miss keys written as /etc/...; -a makes them absolute first. Rows can be added without
// touching a count.
const UsageExample kExamples[] = {
    {"vulfix-scan rules.json /srv/www", "walk /srv/www, print PATH<TAB>RULE per match"},
    {"cd / && vulfix-scan -a rules.json etc", "meet rules written as /etc/..."},
    {"find / -xdev -type f -print0 | vulfix-scan -0 rules.json",
     "query NUL-separated paths from standard input"},
    {"vulfix-scan -l0 rules.json /srv | xargs -0r ls -l", "hand the matching paths to a command"},
    {"vulfix-scan --check --strict rules.json", "validate a rule document, fail on any finding"},
    {"vulfix-scan --explain rules.json /etc/hosts", "tell why a path matches, or not"},
};

}  // namespace

// The way to the texts from other source files, since kProse itself has internal linkage. The
// texts state rules that code enforces elsewhere, and nothing ties the two together, so a change
// of behaviour has to be made in both. The watch text says that -l is refused, which is a check in
// ParseOptions; the exit status text gives the meaning of -q, --check and --strict; and the
// journal socket's path is spelt out in the prose as well as in kJournalSocket, so changing the
// constant leaves the manual naming the old one.
const UsageProse& Prose() {
  // Hands out the one object, not a copy. It has static storage, so the reference and the texts
  // behind it stay valid while the program runs, and a caller may keep them without owning or
  // freeing anything.
  return kProse;
}

// Together with ExamplesEnd this gives the half-open range of the examples, in the order they are
// written above, which is the order a loop from one to the other meets them in. It is the same
// shape as OptionsBegin and OptionsEnd, which ParseOptions and ClosestOption loop over: start
// here, advance while the pointer differs from the end.
const UsageExample* ExamplesBegin() {
  // The array's length is known only in this file, because its bound comes from the rows. Callers
  // get plain pointers instead, so a new row changes nothing for them in the source.
  return std::begin(kExamples);
}

// One past the last example, to be compared with and never dereferenced. With the six rows above,
// ExamplesEnd() - ExamplesBegin() is 6, and the last example is at ExamplesEnd() - 1. Both
// pointers must come from this pair, as comparing or subtracting pointers into different arrays
// has no useful meaning.
const UsageExample* ExamplesEnd() {
  // std::end takes the length from the array's type, so the end moves with the rows. It needs the
  // array itself: kExamples must stay an array here, since a plain pointer carries no length and
  // would not compile.
  return std::end(kExamples);
}

}  // namespace vulfix_scan
