/*
 * Describes the feed in two constant tables, one of record kinds and one of the fields they carry;
 * no feed record is written here. ManPage and FeedFieldRows in cli/Docs.cpp read them through the
 * Begin/End pairs, so the order of the rows is the order in the documents. The tables are joined
 * by text alone: a field belongs to the record whose pszEvent equals its pszRecord, or to all of
 * them under kEveryRecord. The descriptions are Markdown, and the man page drops their backquotes.
 */
#include "cli/FeedFormat.h"

#include <iterator>

namespace vulfix_scan {

namespace {

// A new kind of record needs a row here before its fields can show in the man page, which looks
// fields up by the names in this table. It also belongs in the list in the text of the `event`
// field below, which is written by hand. The man page prints the name as it stands, without
// escaping, so it has to stay a plain word. By the limits given for `change`, one file makes about
// four records a second, and some 250 files that change without pause reach the 1,000.
const FeedRecord kRecords[] = {
    {"start", "first, once per run"},
    {"match", "a path starts to match, or its rule changes"},
    {"clear", "a path no longer matches"},
    {"change",
     "with `--json`: a live match's file changed and its path still matches: written, its "
     "attributes (mode, owner, group, extended attributes), another file renamed over it; "
     "one record a file for each burst of changes, then at most one a file each 250 ms and 1,000 "
     "in all in any one second (wherever it begins: no burst beyond that), what comes meanwhile "
     "joining the record that waits; never in text, whose feed is the live set alone"},
    {"sync",
     "after the first walk, after each walk of everything after a reload or lost events, after "
     "each walk of a mount made or unmade, every `--sync-interval` seconds, and at the end of a "
     "snapshot"},
    {"snapshot",
     "on SIGUSR2: the whole live set follows, a `match` for each live match, then a `sync`"},
    {"toolong",
     "with `--feed=journal`, in place of a `match` whose record would be longer than 4 MiB (the "
     "journal takes it; a relay that frames it again, escaping it, does not)"},
    {"stop",
     "last, as the watch ends; a run that ends without one was killed, or its host went down"},
};

// The closing `true` sets bSometimes, which only the man page shows, so the text itself should
// tell when a field is missing. One name can differ by record: `sha256` is the rule document's on
// `start` and `snapshot`, but the live set's on `sync`. Fields also work in pairs: when a live
// file moves from a to b, which matches too, the `clear` of a has `new_path` b and the `match` of
// b has `old_path` a. For `generation`, a kept 1000 with the clock at 900 gives 1001, and with the
// clock at 2000 gives 2000.
const FeedField kFields[] = {
    {kEveryRecord, "event",
     "the kind of record: `start`, `match`, `clear`, `change`, `sync`, `snapshot`, `toolong`, "
     "`stop`"},
    {kEveryRecord, "seq",
     "0 on the `start`, then 1, 2, 3 ... over every other record of the run, without gaps"},
    {kEveryRecord, "time", "when it was written: RFC 3339 in UTC, to the millisecond"},
    {kEveryRecord, "instance", "32 hex digits, drawn at each start"},
    {kEveryRecord, "generation",
     "greater at each start on the host: the real-time clock in microseconds since 1970, or one "
     "past the last one kept in the state directory if that is more"},
    {kEveryRecord, "host", "the host's name"},
    {kEveryRecord, "machine", "the host's `/etc/machine-id`; left out when it has none", true},
    {"start", "generation_from",
     "`count`: one past the last one kept in the state directory, after it whatever the clock "
     "says; `clock`: the clock's, with no state directory or none that gave the last one"},
    {"start", "rules", "how many rules the document holds"},
    {"start", "sha256", "the rule document's SHA-256, as `sha256sum` gives it"},
    {"start", "roots", "the roots watched, as given", true},
    {"start", "roots_base64", "instead of `roots` when a root is not UTF-8: every root in base64",
     true},
    {"start", "snapshot",
     "`true`: every live match follows before the first `sync`; `false` under "
     "`--no-initial-scan`, and with `continues`, where only the differences follow"},
    {"start", "writers",
     "whether the records name who made a change (`process`): `true` with fanotify, `false` "
     "with inotify, which cannot tell"},
    {"start", "hash",
     "`sha256` under `--hash=sha256`: each `match` and `change` of a file carries its digest "
     "(`file.sha256`) or why it has none (`file.unhashed`); left out without `--hash`",
     true},
    {"start", "continues",
     "the `instance` of the run this one continues, whose live set the state directory kept "
     "(its baseline): the records before the first `sync` are the differences from that set; "
     "left out when it continues none",
     true},
    {"start", "continues_live", "with `continues`: how many matches that live set holds", true},
    {"start", "continues_sha256",
     "with `continues`: that live set's SHA-256, as a `sync` of it gives it", true},
    {"match", "path", "the path", true},
    {"match", "path_base64", "instead of `path` when it is not UTF-8: its bytes in base64", true},
    {"match", "rule", "the rule text that applies", true},
    {"match", "rule_base64", "instead of `rule` when it is not UTF-8: its bytes in base64", true},
    {"match", "reason",
     "why, outside a snapshot: `created` (a file made, written or renamed into place), `renamed` "
     "(another live match's file, moved here: `old_path`), `rules` (the rules in force changed), "
     "`found` (a walk after lost events found it), `while stopped` (the first walk of a run that "
     "continues found it new or with another rule)",
     true},
    {"match", "old_path", "with `renamed`: the path the file was a live match at", true},
    {"match", "file",
     "what the file is: `{\"type\":T, \"size\":N, \"mtime\":TIME, \"ctime\":TIME, "
     "\"inode\":N, \"device\":N, \"links\":N, \"mode\":\"0644\", \"uid\":N, "
     "\"owner\":NAME, \"gid\":N, \"group\":NAME}` (TIME RFC 3339 in UTC to the nanosecond; a "
     "name left out where the user database has none); left out when it could not be looked at. "
     "Under `--hash`, `\"sha256\":HEX` (what the file held, its SHA-256 as `sha256sum` gives it; "
     "the record waits for it, and the path's later records behind it), or `\"unhashed\":WHY` "
     "instead: `type` (not a regular file), `size` (larger than `--hash-max-size`), `changed` "
     "(written while it was read, or since its facts were taken), `busy` (too many files "
     "waiting for the pool already), `unreadable`, `withdrawn` (the path left the set before its "
     "digest was made), `timed out` (not made within 10 s of its file being handed to the pool), "
     "`stopped` (the watch ended first)",
     true},
    {"match", "process",
     "with fanotify, the writer of a file written or renamed into place: `{\"pid\":N, "
     "\"uid\":N, \"user\":NAME, \"gid\":N, \"group\":NAME, \"login_uid\":N, "
     "\"login_user\":NAME, \"session\":N, \"exe\":PATH}` (its effective user and group, the "
     "user it logged in as and the login's session, left out when it came of no login; a name "
     "left out when `/etc/passwd` or `/etc/group` gives none), or `{\"pid\":N, "
     "\"known\":false, \"reason\":WHY}` (`ended`, `hidden`); never with inotify, which cannot "
     "tell who wrote",
     true},
    {"clear", "path", "the path", true},
    {"clear", "path_base64", "instead of `path` when it is not UTF-8: its bytes in base64", true},
    {"clear", "reason",
     "why: `deleted`, `renamed` (`new_path`, where it is a live match now, when the watch saw "
     "it), `replaced` (another file there now, which does not match), `attributes` (still there, "
     "but its type or mode is not what the walk selects), `rules` (still there, and the rules "
     "in force no longer match it), `hidden` (a directory above it made unreadable, or a file "
     "system mounted over it), `while stopped` (the first walk of a run that continues did not "
     "find it)",
     true},
    {"clear", "new_path", "with `renamed`: where the file is a live match now", true},
    {"change", "path", "the path", true},
    {"change", "path_base64", "instead of `path` when it is not UTF-8: its bytes in base64", true},
    {"change", "reason",
     "`modified` (its content written: size, mtime), `attributes` (mode, owner, group, "
     "extended attributes: ctime alone; a link count changed by a name made or removed elsewhere "
     "is told with the file's next change, the kernel telling its directory's watch nothing of "
     "it; likewise a write through one hard link of a file is a `change` of the name written, "
     "not of its other live names, which the kernel does not tell their directories' watches "
     "of: they are told with their own next change, or a walk; and `truncate(2)` by path, which "
     "closes nothing, gives no `change` until the file's next change (the watch answers a write "
     "when the file is closed), whereas `ftruncate(2)` on a file opened to write is told at its "
     "close), `replaced` (another file in its place: renamed over it, "
     "or it was deleted and made again before the watch answered), `renamed` "
     "(another live match's file renamed over it: `old_path`), `while stopped` (the first walk "
     "of a run that continues found it other than the baseline: `found`)"},
    {"change", "found",
     "with `while stopped`: how it differs from the baseline: `modified`, `attributes`, "
     "`replaced`",
     true},
    {"change", "old_path", "with `renamed`: the live match whose file it is now", true},
    {"change", "file", "what the file is now, as on a `match`", true},
    {"change", "before", "what it was, as the path's last record gave it, in the same form", true},
    {"change", "process",
     "who made the change (wrote the file, renamed another over it, changed its attributes), as "
     "on a `match`",
     true},
    {"sync", "live", "how many matches are live"},
    {"sync", "sha256",
     "the live set's SHA-256: of what `vulfix-scan --sort RULES ROOT...` prints for it"},
    {"snapshot", "cause",
     "what asked for it: `signal` (SIGUSR2) or `journal` (the journal came back after it went "
     "away, and may have lost what it had not yet kept)"},
    {"snapshot", "live", "how many `match` records follow"},
    {"snapshot", "sha256", "the SHA-256 of the rule document in force"},
    {"toolong", "path", "the path, which matches", true},
    {"toolong", "path_base64", "instead of `path` when it is not UTF-8: its bytes in base64", true},
    {"toolong", "rule_sha256", "the SHA-256 of the rule text that applies"},
    {"toolong", "rule_size", "the rule text's size in bytes"},
    {"stop", "reason",
     "why the watch ends: `signal` (SIGINT or SIGTERM), `roots` (no root left), `restart` (a root "
     "leads elsewhere: a new `start` follows) or `error`"},
    {"stop", "live", "how many matches were live"},
};

}  // namespace

// The array is private to this source file, so other code reaches it only through this pointer and
// the one from FeedRecordsEnd. It is constant and lives as long as the program: callers may keep
// the pointer and must not free it.
const FeedRecord* FeedRecordsBegin() {
  return std::begin(kRecords);
}

// Points one past the last row, as a limit to compare with and not to read from. It follows from
// the array's own size, now eight rows, so adding a row needs no count changed elsewhere.
const FeedRecord* FeedRecordsEnd() {
  return std::end(kRecords);
}

// The fields of all records lie in one run. A caller that wants those of one record goes through
// the whole run and compares pszRecord by its text, as the man page does; the Markdown rows take
// every entry in turn.
const FeedField* FeedFieldsBegin() {
  return std::begin(kFields);
}

// Has to be defined beside the table, since std::end needs the array's full type, and a bare
// pointer to its first row no longer tells how many there are.
const FeedField* FeedFieldsEnd() {
  return std::end(kFields);
}

}  // namespace vulfix_scan
