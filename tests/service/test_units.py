#!/usr/bin/env python3
"""The shipped units under systemd, as a user runs them: one Debian 12 container booted with
systemd (the fleet's machinery, tests/fleet/fleet.py), the built packages installed inside.

  - for vulfix-scan-watch@ and vulfix-scan-fswatch@ in turn:
  - a rule document refused at the start fails the unit once, with exit status 6 and
    an error entry of priority 3 in the journal whose message is the JSON line, and spends no
    restart;
  - a root that is not there fails the start with status 2, its error a JSON line of priority 3
    that names it as a root and says what would mend it;
  - systemctl reload of a refused document fails, STATUS= says why, and ExecReload's own line
    is a JSON line of priority 3; of a good one it succeeds only once the new rules are in force
    (STATUS= names their digest when it returns);
  - the answer an earlier process of the watch's PID left in the state directory (the boot
    before: the sandbox hides the boot's id) is not taken for the watch's;
  - root's vulfix-scan --reload by hand, outside the sandbox, is answered; aimed at the service
    manager (PID 1) it sends nothing;
  - the README's service commands, as a newcomer types them, start a watch, with the rule
    document the README offers to start from.

  test_units.py --build-dir DIR --scratch DIR [--cpack CPACK]

Exit 77 (skipped) with the reason where containers cannot run here, unless
VULFIX_TEST_REQUIRE_FLEET=1 makes that a failure.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fleet"))
import fleet  # noqa: E402

SKIP = 77
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
UNITS = ["vulfix-scan-watch@t.service", "vulfix-scan-fswatch@t.service"]
RULES = "/etc/vulfix/rules-t.json"
CONF = "/etc/vulfix/watch-t.conf"
MASKS = ["postgresql.service", "postgresql@15-main.service", "systemd-journal-remote.socket",
         "rsyslog.service", "syslog.socket", "systemd-journal-upload.service"]


def log(message):
    print("units: " + message, flush=True)


def show(host, unit, *names):
    out = host.exec(["systemctl", "show", unit] + ["-p" + name for name in names])
    return dict(line.split("=", 1) for line in out.stdout.decode().splitlines() if "=" in line)


def journal(host, unit):
    return host.exec(["journalctl", "-u", unit, "-n", "30", "--no-pager", "-o", "short-monotonic"]
                     ).stdout.decode(errors="replace")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def readme_service(host, readme):
    """Runs the README's commands of the service in the container as a newcomer would: as root
    (sudo left out), the file sudoedit opens edited as its comment and the text before the
    commands say, journalctl once rather than followed. Each must succeed, and the watch run."""
    with open(readme, encoding="utf-8") as text:
        section = text.read().split("## The service in five commands\n", 1)[1]
    before, rest = section.split("```sh\n", 1)
    commands = [line for line in rest.split("```", 1)[0].splitlines() if line.strip()]
    starts = [word.strip("`,.():") for word in before.split() if word.strip("`,.():").endswith(
        ".json") and word.strip("`,.():").startswith("/")]
    check(starts, "the README names no rule document to start from before its commands")
    check(len(commands) == 5, "the README's service takes %d commands, not five" % len(commands))
    unit = None
    for line in commands:
        command, _, comment = line.partition(" #")
        argv = command.split()
        if argv[0] == "sudo":
            argv = argv[1:]
        if argv[0] == "sudoedit":
            conf = host.exec(["cat", argv[1]]).stdout.decode()
            for name in re.findall(r"VULFIX_[A-Z]+", comment):
                check(re.search("^%s=" % name, conf, re.M), "%s: no %s to edit" % (argv[1], name))
            host.write(argv[1], re.sub(r"^VULFIX_RULES=.*$", "VULFIX_RULES=" + starts[0], conf,
                                       flags=re.M))
            continue
        if argv[0] == "journalctl" and "-f" in argv:
            argv = [word for word in argv if word != "-f"] + ["--no-pager"]
        if argv[0] == "systemctl" and argv[-1].startswith("vulfix-scan-watch@"):
            unit = argv[-1]
        ran = host.exec(argv, check=False, timeout=120)
        log("README: %s: exit %d" % (" ".join(argv), ran.returncode))
        check(ran.returncode == 0, "the README's %r failed (%d): %s\n%s" % (
            command.strip(), ran.returncode, ran.stderr.decode(errors="replace"),
            journal(host, unit) if unit else ""))
    check(unit and show(host, unit, "ActiveState")["ActiveState"] == "active",
          "the README's service does not run:\n" + journal(host, unit))
    host.exec(["systemctl", "disable", "--now", unit])


def error_lines(host, unit):
    """The unit's journal entries of priority 3 whose message is a JSON line, each parsed."""
    entries = host.exec(["journalctl", "-u", unit, "-p", "err", "-o", "json", "--no-pager"])
    lines = []
    for line in entries.stdout.decode().splitlines():
        entry = json.loads(line)
        message = entry.get("MESSAGE")
        if entry.get("PRIORITY") == "3" and isinstance(message, str) and message.startswith("{"):
            lines.append(json.loads(message))
    return lines


def scenario(host, unit):
    log(unit)

    # A document refused at the start: the unit fails once, status 6, no restart.
    host.write(RULES, '{"hit.conf":')
    started = host.exec(["systemctl", "start", unit], check=False, timeout=60)
    check(started.returncode != 0, "systemctl start of a refused document succeeded")
    state = show(host, unit, "ActiveState", "SubState", "Result", "ExecMainStatus", "NRestarts")
    log("refused at the start: %s" % state)
    check(state["ActiveState"] == "failed" and state["SubState"] == "failed",
          "not left failed at once (restarting?): %s" % state)
    check(state["ExecMainStatus"] == "6", "exit status %s, not 6" % state["ExecMainStatus"])
    check(state["NRestarts"] == "0", "%s restarts spent" % state["NRestarts"])
    # ExecStartPre's --check says it first, in gcc's form; then the watch, as JSON.
    check(any(line.get("log") == "reject" and line.get("level") == "error" and
              "line 1, column 13" in line.get("message", "") for line in error_lines(host, unit)),
          "no JSON reject line of priority 3 in the journal:\n" + journal(host, unit))

    # A root that is not there: the unit fails, status 2 (started again, which a mount that comes
    # a little late survives), and the journal's error says it is a root and what would mend it.
    host.write(RULES, '{"hit.conf":"OLD"}')
    host.write(CONF, "VULFIX_RULES=%s\nVULFIX_ROOTS=/srv/nothere\nVULFIX_OPTIONS=\n" % RULES)
    host.exec(["systemctl", "reset-failed", unit])
    started = host.exec(["systemctl", "start", unit], check=False, timeout=60)
    check(started.returncode != 0, "systemctl start with a missing root succeeded")
    state = show(host, unit, "ExecMainStatus")
    check(state["ExecMainStatus"] == "2", "exit status %s, not 2" % state["ExecMainStatus"])
    check(any(line.get("level") == "error" and line.get("message", "").startswith(
        "/srv/nothere: a root to watch, not there (No such file or directory): make it, or mount")
              for line in error_lines(host, unit)),
          "no JSON error of priority 3 naming the missing root:\n" + journal(host, unit))
    host.exec(["systemctl", "stop", unit])  # and the restart it waits for
    host.write(CONF, "VULFIX_RULES=%s\nVULFIX_ROOTS=/srv/www\nVULFIX_OPTIONS=\n" % RULES)

    # Mended and started: it runs. (Stopped, the unit may be unloaded: nothing to reset then.)
    host.exec(["systemctl", "reset-failed", unit], check=False)
    started = host.exec(["systemctl", "start", unit], check=False, timeout=60)
    check(started.returncode == 0 and show(host, unit, "ActiveState")["ActiveState"] == "active",
          "not active once mended:\n" + journal(host, unit))

    # A reload of a refused document fails, and STATUS= says why; the unit goes on.
    host.write(RULES, '{"hit.conf": nope}')
    reloaded = host.exec(["systemctl", "reload", unit], check=False, timeout=120)
    status = show(host, unit, "StatusText", "ActiveState")
    log("reload refused: exit %d, %s" % (reloaded.returncode, status))
    check(reloaded.returncode != 0, "systemctl reload of a refused document returned 0:\n" +
          journal(host, unit))
    check("document refused at" in status["StatusText"] and "line 1, column 15: Invalid value" in
          status["StatusText"], "STATUS= does not say why: %s" % status["StatusText"])
    check(status["ActiveState"] == "active", "the refused reload stopped the unit")
    # ExecReload's answer, in JSON at priority 3, as the watch's errors are.
    fleet.wait_for("ExecReload's answer in the journal, as JSON of priority 3", lambda: any(
        line.get("log") == "reject" and line.get("message", "").startswith("reload refused: ")
        for line in error_lines(host, unit)), 30)

    # A reload of a good document: 0 only once its rules are in force.
    text = '{"hit.conf":"NEW"}'
    host.write(RULES, text)
    digest = hashlib.sha256(text.encode()).hexdigest()
    reloaded = host.exec(["systemctl", "reload", unit], check=False, timeout=120)
    status = show(host, unit, "StatusText")["StatusText"]
    log("reload loaded: exit %d, STATUS=%s" % (reloaded.returncode, status))
    check(reloaded.returncode == 0, "systemctl reload of a good document failed: %s\n%s" % (
        reloaded.stderr.decode(errors="replace"), journal(host, unit)))
    check("rules sha256 %s loaded" % digest[:12] in status and "refused" not in status,
          "the new rules were not in force when the reload returned: %s" % status)
    check(show(host, unit, "NRestarts")["NRestarts"] == "0", "a restart was spent")

    # An answer left by an earlier process of the same PID, refusing, with a load time to come:
    # the reload of the same good document still succeeds.
    pid = host.main_pid(unit)
    state = "/var/lib/%s/t" % unit.split("@")[0]
    host.exec(["sh", "-c", 'd=$(readlink -f "$0") && printf "PID=%s\\nSTART=1\\nBOOT=\\n'
               'LOAD_USEC=999999999999999\\nRESULT=refused\\nMESSAGE=the boot before\\n" "$1" '
               '> "$d/x" && chown --reference="$d" "$d/x" && mv "$d/x" "$d/reload.$1"',
               state, str(pid)])
    reloaded = host.exec(["systemctl", "reload", unit], check=False, timeout=120)
    check(reloaded.returncode == 0, "an earlier process's answer was taken for the watch's:\n" +
          journal(host, unit))

    # By hand, as root outside the sandbox, which reads the boot's id the watch cannot.
    started = time.monotonic()
    by_hand = host.exec(["vulfix-scan", "--reload=%d" % pid, "--state-directory=" + state],
                        check=False, timeout=120)
    log("--reload by hand: exit %d in %.1f s" % (by_hand.returncode, time.monotonic() - started))
    check(by_hand.returncode == 0 and b": loaded 1 rule at " in by_hand.stderr,
          "root's --reload by hand was not answered: %s" % by_hand.stderr.decode(errors="replace"))
    at_init = host.exec(["vulfix-scan", "--reload=1", "--state-directory=" + state], check=False)
    check(at_init.returncode == 2 and b"process 1 (systemd) is not vulfix-scan; nothing sent" in
          at_init.stderr, "--reload=1: %s" % at_init.stderr.decode(errors="replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    required = os.environ.get("VULFIX_TEST_REQUIRE_FLEET") == "1"
    scratch = os.path.abspath(args.scratch)
    started = time.monotonic()
    network = None
    host = None
    try:
        fleet.check_machine()
        fleet.clean_up(scratch)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        debs = os.path.join(scratch, "debs")
        fleet.run([args.cpack, "-G", "DEB", "--config",
                   os.path.join(os.path.abspath(args.build_dir), "CPackConfig.cmake"), "-B", debs],
                  timeout=300)
        root = fleet.cached_root(log)
        network = fleet.Network("vulfix-units-%d" % os.getpid())
        with open(os.path.join(scratch, "netns"), "w") as out:
            out.write(network.name + "\n")
        # The tree watched is bound from outside, as the fleet's are: the containers' overlay
        # gives fanotify no file handles.
        www = os.path.join(scratch, "www")
        os.makedirs(www)
        with open(os.path.join(www, "hit.conf"), "w") as out:
            out.write("x")
        host = fleet.Container("units", root, scratch, network,
                               binds=[(debs, "/debs"), (www, "/srv/www")], mask=MASKS,
                               fanotify=True)
        host.boot()
        host.exec(["sh", "-c", "dpkg -i /debs/libmorvilvulfix-plugin_*.deb "
                   "/debs/vulfix-scan_*.deb"], timeout=120)
        host.write(CONF, "VULFIX_RULES=%s\nVULFIX_ROOTS=/srv/www\nVULFIX_OPTIONS=\n" % RULES)
        readme_service(host, os.path.join(SOURCE, "README.md"))
        for unit in UNITS:
            scenario(host, unit)
            host.exec(["systemctl", "stop", unit])
    except fleet.Unavailable as reason:
        print("units: cannot run here: %s" % reason, flush=True)
        return 1 if required else SKIP
    finally:
        if host is not None:
            host.stop()
        fleet.clean_up(scratch)
        if network is not None:
            network.close()
    log("passed in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
