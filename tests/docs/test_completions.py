#!/usr/bin/env python3
"""The completions of vulfix-scan, made from its option table, driven in the shells themselves:
bash (its completion function, given the words as bash splits them), zsh (compinit in an
interactive shell on a pseudo-terminal, zpty) and fish (complete -C). Every option that takes a
value is completed with its value's candidates, as a separate word and after '=', and an option
whose value may be left out (--json, --color) gets its values after '=' only: the next word is
the rule document. A file and a folder whose names hold a newline are offered each as one
candidate, in every place a file or a folder is.

  test_completions.py BASH_FILE ZSH_FILE FISH_FILE

Exit 77 (skipped) when a shell is missing, unless VULFIX_TEST_REQUIRE_SHELLS=1.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
# Made in the folder the shells complete in: tree and NEW_FOLDER are folders; a name may hold a
# newline, and each is one candidate (never SPLIT, its two lines taken as two).
ODD_FILE = "two\nlines.json"
ODD_FOLDER = "new\nfolder"
SPLIT = {"two", "lines.json", "new", "folder"}
FILES = {"rules.json", "tree", ODD_FILE, ODD_FOLDER}
KINDS = {"f", "d", "l", "x", "e", "s", "p", "b", "c"}

# (what is typed before the cursor, candidates that must be offered, candidates that must not).
# A candidate after "--opt=" is the value alone (fish offers it whole: "--opt=value" is cut).
CASES = [
    ("--type ", KINDS, FILES),
    ("--type=", KINDS, FILES),
    ("-t ", KINDS, FILES),
    # A short option's value is all that follows it: "-t=f" is the kind "=f", refused.
    ("-t=", set(), KINDS),
    ("--json=", {"native", "ecs"}, FILES),
    ("--json ", {"rules.json"}, {"native", "ecs"}),
    ("--color=", {"auto", "always", "never"}, FILES),
    ("--color ", {"rules.json"}, {"auto", "always", "never"}),
    ("--watch-with ", {"auto", "inotify", "fanotify"}, FILES),
    ("--watch-with=", {"auto", "inotify", "fanotify"}, FILES),
    # A file may stand for the value too: the records appended to it, a feed reported on.
    ("--feed ", {"stdout", "journal", "rules.json"}, set()),
    ("--feed=", {"stdout", "journal", "rules.json"}, set()),
    ("--report ", {"rules.json", "tree"}, set()),
    ("--report=", {"rules.json", "tree"}, set()),
    ("--plugin ", {"rules.json", ODD_FILE, ODD_FOLDER}, SPLIT),
    ("--plugin=", {"rules.json", ODD_FILE}, SPLIT),
    ("--state-directory ", {"tree", ODD_FOLDER}, {"rules.json", ODD_FILE} | SPLIT),
    ("--tree=", {"tree", ODD_FOLDER}, {"rules.json", ODD_FILE} | SPLIT),
    # The rule document and the PATHs: files and folders.
    ("", {"rules.json", "tree", ODD_FILE, ODD_FOLDER}, SPLIT),
    ("--json rules.json t", {"tree", ODD_FILE}, SPLIT),
    ("--max-depth ", set(), FILES),
    ("-d ", set(), FILES),
    ("--threads ", set(), FILES),
    ("-j ", set(), FILES),
    ("--exclude ", set(), FILES),
    ("--sync-interval ", set(), FILES),
    ("--reload ", set(), FILES),
    ("--reload=", set(), FILES),
    ("--ch", {"--check"}, set()),
]

BASH = r'''
source "$1"
line=$2
words=(vulfix-scan)
rest=${line#vulfix-scan }
# As bash splits a command line with its default COMP_WORDBREAKS: at blanks, and '=' a word.
for word in $rest; do
  if [[ $word == *=* ]]; then
    words+=("${word%%=*}" "=")
    [[ -n ${word#*=} ]] && words+=("${word#*=}")
  else
    words+=("$word")
  fi
done
[[ $line == *" " || $line == *= ]] && words+=("")
COMP_WORDS=("${words[@]}")
COMP_CWORD=$(( ${#words[@]} - 1 ))
COMP_LINE=$line
COMP_POINT=${#line}
_vulfix_scan
printf '%s\0' "${COMPREPLY[@]}"
'''

ZSH = r'''
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PROMPT=''; RPROMPT=''; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z 'compadd () { builtin compadd -O __hits "$@"; builtin compadd "$@"; (( ${#__hits} )) && print -r -- "<<HI""TS ${(pj:\t:)${(@)${(@Q)__hits}//$'"'"'\n'"'"'/<NL>}} HI""TS>>"; }'
zpty -w z "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' select-prompt ''"
zpty -w z '__capture() { zle complete-word; print -r -- "<<E""ND>>"; }; zle -N __capture; bindkey "^I" __capture; print -r -- "<<REA""DY>>"'
zpty -r z line '*<<READY>>*'
zpty -n -w z "$2"$'\t'
zpty -r z out '*<<END>>*'
print -r -- "$out"
zpty -d z
'''


def bash(completion, line, cwd):
    out = subprocess.run(["bash", "-c", BASH, "bash", completion, line], cwd=cwd, timeout=30,
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    return {word.rstrip("/") for word in out.split("\0") if word}


# Each candidate unquoted ((Q): _files hands compadd names quoted as they are to be inserted),
# its newlines written <NL>, which the terminal would turn into "\r\n" on the way.
def zsh(completion, line, cwd):
    folder = tempfile.mkdtemp()
    try:
        shutil.copy(completion, os.path.join(folder, "_vulfix-scan"))
        out = subprocess.run(["zsh", "-f", "-c", ZSH, "zsh", folder, line], cwd=cwd, timeout=30,
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             check=True).stdout.decode(errors="replace")
    finally:
        shutil.rmtree(folder)
    hits = set()
    for part in out.split("<<HITS ")[1:]:
        hits |= {word.replace("<NL>", "\n").rstrip("/")
                 for word in part.split(" HITS>>")[0].split("\t") if word}
    # After "--opt=" with nothing to offer, zsh offers the option's own name again, which leaves
    # the line as it is.
    hits.discard(line.split()[-1].rstrip("=") if line.endswith("=") else None)
    return hits


# Each candidate escaped by fish, so that one holding a newline is one line, then unescaped: one
# a NUL-terminated word, its description left off.
FISH = r'''
source $argv[1]
for entry in (complete -C --escape $argv[2])
  printf '%s\0' (string unescape -- (string split -m1 \t -- $entry)[1] | string collect)
end
'''


def fish(completion, line, cwd):
    out = subprocess.run(["fish", "--no-config", "-c", FISH, completion, line], cwd=cwd,
                         timeout=30, stdout=subprocess.PIPE, check=True).stdout.decode()
    hits = set()
    for entry in out.split("\0"):
        if not entry:
            continue
        word = entry.rstrip("/")
        hits.add(word.split("=", 1)[1] if line.endswith("=") and "=" in word else word)
    return hits


def main():
    files = dict(zip(["bash", "zsh", "fish"], sys.argv[1:4]))
    missing = [shell for shell in files if shutil.which(shell) is None]
    if missing:
        print("completions: no %s here (tools/install-deps --tests installs it)" % ", ".join(missing))
        return 1 if os.environ.get("VULFIX_TEST_REQUIRE_SHELLS") == "1" else SKIP
    drivers = {"bash": bash, "zsh": zsh, "fish": fish}
    cwd = tempfile.mkdtemp()
    faults = []
    try:
        open(os.path.join(cwd, "rules.json"), "w").close()
        open(os.path.join(cwd, ODD_FILE), "w").close()
        os.mkdir(os.path.join(cwd, "tree"))
        os.mkdir(os.path.join(cwd, ODD_FOLDER))
        for shell, completion in files.items():
            for typed, wanted, unwanted in CASES:
                line = "vulfix-scan " + typed
                hits = drivers[shell](os.path.abspath(completion), line, cwd)
                if not wanted <= hits or hits & unwanted or (not wanted and hits):
                    faults.append("%s: %r offers %s; wanted %s, and none of %s" % (
                        shell, line, sorted(hits), sorted(wanted), sorted(unwanted)))
    finally:
        shutil.rmtree(cwd)
    for fault in faults:
        print(fault)
    if not faults:
        print("completions: %d cases in bash, zsh and fish" % len(CASES))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
