#include "cli/FeedFormat.h"

#include <iterator>

namespace vulfix_scan {

namespace {

const FeedRecord kRecords[] = {
    {"start", "first, once per run"},
    {"match", "a path starts to match, or its rule changes"},
    {"clear", "a path no longer matches"},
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

const FeedField kFields[] = {
    {kEveryRecord, "event",
     "the kind of record: `start`, `match`, `clear`, `sync`, `snapshot`, `toolong`, "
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

const FeedRecord* FeedRecordsBegin() {
  return std::begin(kRecords);
}

const FeedRecord* FeedRecordsEnd() {
  return std::end(kRecords);
}

const FeedField* FeedFieldsBegin() {
  return std::begin(kFields);
}

const FeedField* FeedFieldsEnd() {
  return std::end(kFields);
}

}  // namespace vulfix_scan
