"""A fleet on one machine: Debian 12 containers booted with systemd, a collector among them.

The root is made once with mmdebstrap from Debian's packages (the apt sources this machine uses)
and kept in /var/cache/vulfix-fleet under a key of what went into it; each container boots an
overlay of it of its own, with its own machine id, in a network namespace the fleet makes, so
that its loopback is the fleet's alone. Commands run inside through nsenter into the container's
init, as no machine manager is asked (--register=no). Every wait is bounded.
"""

import contextlib
import fcntl
import glob
import hashlib
import json
import os
import select
import shutil
import signal
import subprocess
import time
import uuid

CACHE = os.environ.get("VULFIX_FLEET_CACHE", "/var/cache/vulfix-fleet")
# What every container's root holds: systemd, rsyslog with RELP, the collector's database
# (masked on the hosts), openssl for the certificates, what the packages need.
PACKAGES = [
    "systemd", "systemd-sysv", "dbus", "libstdc++6", "procps", "openssl",
    "postgresql", "postgresql-15", "rsyslog", "rsyslog-pgsql", "rsyslog-relp",
    "python3-psycopg2",
]
# rsyslog-pgsql's own database (every message of the machine into a table of its own) is not
# wanted: the collector's configuration is the package's.
DEBCONF = "rsyslog-pgsql rsyslog-pgsql/dbconfig-install boolean false"
CUSTOMIZE = "rm -f \"$1/etc/rsyslog.d/pgsql.conf\"; rm -f \"$1/etc/machine-id\"; touch \"$1/etc/machine-id\""
SYSCALLS_FANOTIFY = "fanotify_init fanotify_mark open_by_handle_at"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Unavailable(Exception):
    """The fleet cannot run on this machine; the message says why."""


def run(argv, timeout=60, check=True, input=None, capture=True):
    result = subprocess.run(argv, input=input, timeout=timeout, check=False,
                            stdout=subprocess.PIPE if capture else None,
                            stderr=subprocess.PIPE if capture else None)
    if check and result.returncode != 0:
        raise RuntimeError("failed (%d): %s\n%s%s" % (
            result.returncode, " ".join(argv), (result.stdout or b"").decode(errors="replace"),
            (result.stderr or b"").decode(errors="replace")))
    return result


def wait_for(what, condition, deadline_s, interval_s=0.05):
    """Polls `condition` until it returns a true value, for at most `deadline_s`.

    What it waits on (a row in PostgreSQL inside the collector, a unit's state inside a host)
    tells no one outside its container when it changes: it is asked again, ever less often."""
    end = time.monotonic() + deadline_s
    last = None
    while True:
        try:
            value = condition()
        except Exception as error:  # noqa: BLE001: a condition that cannot be read yet
            value, last = None, error
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError("%s: not within %.0f s%s" % (
                what, deadline_s, "" if last is None else " (last: %s)" % last))
        time.sleep(interval_s)  # a fixed wait is the point: nothing in a container tells the host of a change
        interval_s = min(interval_s * 1.5, 0.5)


def check_machine():
    """Raises Unavailable with the reason when containers cannot be booted here."""
    if os.geteuid() != 0:
        raise Unavailable("not root: systemd-nspawn boots a container as root only")
    for tool in ("systemd-nspawn", "mmdebstrap", "nsenter", "ip"):
        if shutil.which(tool) is None:
            raise Unavailable("no %s (tools/install-deps --tests installs it)" % tool)
    if not os.path.isdir("/sys/fs/cgroup") or not os.listdir("/sys/fs/cgroup"):
        raise Unavailable("no cgroup hierarchy at /sys/fs/cgroup for systemd-nspawn")


def debian_sources():
    """The deb822 stanzas of this machine's apt sources that are Debian's archive."""
    stanzas = []
    files = sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))
    for name in files:
        with open(name, encoding="utf-8") as source:
            for stanza in source.read().split("\n\n"):
                lines = [line for line in stanza.splitlines() if not line.startswith("#")]
                text = "\n".join(lines).strip()
                if "debian-archive-keyring" in text and "Types:" in text:
                    stanzas.append(text)
    if not stanzas:
        raise Unavailable("no Debian archive among this machine's apt sources "
                          "(/etc/apt/sources.list.d/*.sources signed by debian-archive-keyring)")
    return "\n\n".join(stanzas) + "\n"


def cached_root(log):
    """The extracted root, made on the first call and kept under a key of what makes it."""
    sources = debian_sources()
    version = run(["mmdebstrap", "--version"]).stdout.decode().strip()
    key = hashlib.sha256("\n".join(
        [version, sources, " ".join(PACKAGES), DEBCONF, CUSTOMIZE]).encode()).hexdigest()[:16]
    os.makedirs(CACHE, exist_ok=True)
    root = os.path.join(CACHE, "bookworm-" + key)
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(root, ".complete")):
            return root
        log("making the containers' root with mmdebstrap (once): %s" % root)
        started = time.monotonic()
        scratch = root + ".new"
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        sources_file = os.path.join(CACHE, "debian-%s.sources" % key)
        with open(sources_file, "w", encoding="utf-8") as out:
            out.write(sources)
        try:
            run(["mmdebstrap", "--variant=apt", "--include=" + ",".join(PACKAGES),
                 "--essential-hook=echo '%s' | chroot \"$1\" debconf-set-selections" % DEBCONF,
                 "--customize-hook=" + CUSTOMIZE, "bookworm", scratch, sources_file],
                timeout=900)
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            shutil.rmtree(scratch, ignore_errors=True)
            raise Unavailable("mmdebstrap could not make a Debian 12 root from %s: %s" % (
                sources_file, str(error).splitlines()[0]))
        open(os.path.join(scratch, ".complete"), "w").close()
        shutil.rmtree(root, ignore_errors=True)
        os.rename(scratch, root)
        log("root made in %.1f s" % (time.monotonic() - started))
        return root


class Network:
    """A network namespace of the fleet's own: loopback only, with further addresses on it."""

    def __init__(self, name, addresses=()):
        self.name = name
        run(["ip", "netns", "add", name])
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        # An address of the loopback of its own is the source of what is sent to it.
        for address in addresses:
            run(["ip", "-n", name, "address", "add", address + "/32", "dev", "lo"])
        # The local routes looked up after the rules that cut a link (cut()), not before.
        run(["ip", "-n", name, "rule", "add", "pref", "1000", "lookup", "local"])
        run(["ip", "-n", name, "rule", "del", "pref", "0"])
        self.path = "/run/netns/" + name

    def cut(self, address):
        """The link to `address` down: nothing reaches it, nor comes back from it."""
        run(["ip", "-n", self.name, "rule", "add", "pref", "10", "to", address + "/32",
             "unreachable"])

    def mend(self, address):
        run(["ip", "-n", self.name, "rule", "del", "pref", "10", "to", address + "/32",
             "unreachable"])

    def close(self):
        run(["ip", "netns", "delete", self.name], check=False)


class Container:
    """One machine of the fleet: an overlay of the root, booted with systemd-nspawn -b."""

    def __init__(self, name, lower, scratch, network, binds=(), fanotify=False, mask=(),
                 machine_id=None):
        self.name = name
        self.dir = os.path.join(scratch, name)
        # A clone's is another's.
        self.machine_id = machine_id or uuid.uuid4().hex
        self.root = os.path.join(self.dir, "root")
        self.process = None
        self.leader = None
        self.mounted = False
        for part in ("upper", "work", "root"):
            os.makedirs(os.path.join(self.dir, part), exist_ok=True)
        run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (
            lower, os.path.join(self.dir, "upper"), os.path.join(self.dir, "work")), self.root])
        self.mounted = True
        with open(os.path.join(self.root, "etc/machine-id"), "w") as out:
            out.write(self.machine_id + "\n")
        with open(os.path.join(self.root, "etc/hostname"), "w") as out:
            out.write(name + "\n")
        for unit in mask:
            link = os.path.join(self.root, "etc/systemd/system", unit)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(link)
            os.symlink("/dev/null", link)
        self.argv = ["systemd-nspawn", "-b", "--register=no", "--keep-unit", "-q",
                     "-D", self.root, "-M", name, "--hostname=" + name,
                     "--network-namespace-path=" + network.path, "--console=pipe",
                     "--uuid=" + self.machine_id]
        if fanotify:
            self.argv.append("--system-call-filter=" + SYSCALLS_FANOTIFY)
        for outside, inside in binds:
            self.argv.append("--bind=%s:%s" % (outside, inside))
        self.console = open(os.path.join(self.dir, "console.log"), "ab")
        self.spawn()

    def spawn(self):
        # The unified cgroup hierarchy, as Debian 12 boots, whatever this machine's is; each
        # container in a cgroup of its own, as systemd-nspawn --keep-unit puts the container's
        # tree below its own cgroup (one shared cgroup would be one tree for every container's
        # systemd, whose units of the same name would be one cgroup).
        environment = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        self.cgroup = own_cgroup("vulfix-fleet-%d-%s" % (os.getpid(), self.name))
        with open(os.path.join(self.dir, "cgroup"), "w") as out:
            out.write(self.cgroup + "\n")
        procs = os.path.join(self.cgroup, "cgroup.procs")

        def enter_cgroup():
            with open(procs, "w") as out:
                out.write("0\n")
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.console,
                                        env=environment, preexec_fn=enter_cgroup,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        with open(os.path.join(self.dir, "nspawn.pid"), "w") as out:
            out.write("%d\n" % self.process.pid)

    def boot(self, deadline_s=60):
        def leader():
            if self.process.poll() is not None:
                raise RuntimeError("systemd-nspawn ended (%d): %s" % (
                    self.process.returncode, self.console_text()))
            for task in os.listdir("/proc/%d/task" % self.process.pid):
                with open("/proc/%d/task/%s/children" % (self.process.pid, task)) as children:
                    for pid in children.read().split():
                        with open("/proc/%s/comm" % pid) as comm:
                            if comm.read().strip() == "systemd":
                                return int(pid)
            return None
        self.leader = wait_for(self.name + ": its systemd", leader, deadline_s)

        def running():
            state = self.sh("systemctl is-system-running", check=False, timeout=10)
            return state.stdout.decode().strip() in ("running", "degraded")
        wait_for(self.name + ": booted", running, deadline_s)

    def console_text(self):
        with open(os.path.join(self.dir, "console.log"), "rb") as console:
            return console.read()[-4000:].decode(errors="replace")

    def exec(self, argv, timeout=60, check=True, input=None):
        return run(["nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p", "-C",
                    "-r", "-w", "--", "env", "-i", "PATH=" + PATH, "LANG=C.UTF-8"] + argv,
                   timeout=timeout, check=check, input=input)

    def sh(self, script, timeout=60, check=True, input=None):
        return self.exec(["sh", "-c", script], timeout=timeout, check=check, input=input)

    def write(self, path, data, mode=0o644):
        """Writes a file of the container's own root (not a bound folder), while it runs."""
        self.exec(["sh", "-c", 'mkdir -p "${0%%/*}" && cat > "$0.new" && chmod %o "$0.new" && '
                   'mv "$0.new" "$0"' % mode,
                   path], input=data if isinstance(data, bytes) else data.encode())

    def main_pid(self, unit):
        out = self.exec(["systemctl", "show", "-P", "MainPID", unit]).stdout.decode().strip()
        return int(out or 0)

    def reboot(self, between=None, deadline_s=60):
        """Powers the machine off as a reboot does (each unit stopped), runs `between` while it is
        down, and boots it again on the same disk: a new boot id, its enabled units started."""
        self.power_off()
        if between is not None:
            between()
        self.console = open(os.path.join(self.dir, "console.log"), "ab")
        self.spawn()
        self.boot(deadline_s)

    def power_off(self, deadline_s=60):
        os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(deadline_s)
        except subprocess.TimeoutExpired:
            raise RuntimeError("%s: not powered off within %d s: %s" % (
                self.name, deadline_s, self.console_text()))
        self.console.close()

    def stop(self, deadline_s=30):
        if self.process is not None and self.process.poll() is None:
            # systemd-nspawn asks the container's systemd to power off.
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(deadline_s)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(10)
        if self.process is not None:
            self.console.close()
        if self.mounted:
            run(["umount", self.root], check=False)
            self.mounted = False


def unified_mount():
    for path in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
        if os.path.exists(os.path.join(path, "cgroup.procs")) and os.path.exists(
                os.path.join(path, "cgroup.controllers")):
            return path
    raise Unavailable("no cgroup2 hierarchy (/sys/fs/cgroup or /sys/fs/cgroup/unified)")


def own_cgroup(name):
    """A cgroup made below this process's own in the unified hierarchy."""
    with open("/proc/self/cgroup") as text:
        current = [line.split(":", 2)[2].strip() for line in text if line.startswith("0::")][0]
    path = os.path.join(unified_mount() + current, name)
    os.makedirs(path, exist_ok=True)
    return path


def remove_cgroup(path):
    """Removes a cgroup left empty and the cgroups below it, the deepest first."""
    for directory, _, _ in sorted(os.walk(path), key=lambda entry: -entry[0].count("/")):
        with contextlib.suppress(OSError):
            os.rmdir(directory)


def clean_up(scratch):
    """Stops what a fleet left running under `scratch` (one run with --keep)."""
    for pid_file in glob.glob(os.path.join(scratch, "*", "nspawn.pid")):
        with open(pid_file) as text:
            pid = int(text.read())
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pid, signal.SIGTERM)
        with contextlib.suppress(ProcessLookupError):
            leader = os.pidfd_open(pid)
            try:
                select.select([leader], [], [], 30)  # readable once the process has ended
            finally:
                os.close(leader)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pid, signal.SIGKILL)
        os.unlink(pid_file)
    for mount in glob.glob(os.path.join(scratch, "*", "root")) + glob.glob(
            os.path.join(scratch, "*-data")):
        if os.path.ismount(mount):
            run(["umount", mount], check=False)
    for cgroup_file in glob.glob(os.path.join(scratch, "*", "cgroup")):
        with open(cgroup_file) as text:
            remove_cgroup(text.read().strip())
        os.unlink(cgroup_file)
    name_file = os.path.join(scratch, "netns")
    if os.path.exists(name_file):
        with open(name_file) as text:
            run(["ip", "netns", "delete", text.read().strip()], check=False)
        os.unlink(name_file)


class Collector:
    """The fleet's centre in its container: its own rsyslog and PostgreSQL 15, set up by the
    collector package's vulfix-fleet-setup, its authority enrolling each host."""

    NAME = "collector.fleet"
    # Its loaders: two, so that the hosts are shared between loaders as a collector's are.
    LOADERS = ["vulfix-fleet-load@%d.service" % n for n in range(2)]

    def __init__(self, container):
        self.container = container

    def setup(self, debs, sync_interval_s):
        c = self.container
        c.exec(["dpkg", "-i"] + debs, timeout=120)
        c.sh("systemctl start postgresql@15-main && "
             "until pg_isready -q -h /run/postgresql; do sleep 0.1; done", timeout=60)
        c.exec(["vulfix-fleet-setup", "--name", self.NAME, "--loaders", str(len(self.LOADERS))],
               timeout=120)
        self.query("UPDATE vulfix.settings SET value = interval '%d s'"
                   " WHERE name = 'sync_interval'" % sync_interval_s)

    def enrol(self, host, address):
        """As the guide says: a request made on the host, the enrolment on the collector, and
        what it issued installed on the host, which then sends to `address`."""
        request = host.exec(["vulfix-fleet-enroll", "request", host.name]).stdout
        enrolment = self.container.exec(["vulfix-fleet-setup", "enroll", host.name],
                                        input=request, timeout=120).stdout
        host.exec(["vulfix-fleet-enroll", "install", address], input=enrolment, timeout=60)
        return int(self.query("SELECT port FROM vulfix.enrolled WHERE peer = %s" %
                              quote(host.name))[0][0])

    def query(self, sql, timeout=120):
        """Rows of a query (psql -At: fields separated by a unit separator)."""
        out = self.container.exec(
            ["runuser", "-u", "postgres", "--", "psql", "-X", "-q", "-At", "-F", "\x1f",
             "-v", "ON_ERROR_STOP=1", "-d", "vulfix", "-c", sql], timeout=timeout)
        text = out.stdout.decode("utf-8", errors="surrogateescape")
        return [line.split("\x1f") for line in text.splitlines()]

    def query_bytes(self, sql, timeout=120):
        out = self.container.exec(
            ["runuser", "-u", "postgres", "--", "psql", "-X", "-q", "-At",
             "-v", "ON_ERROR_STOP=1", "-d", "vulfix", "-c", sql], timeout=timeout)
        return out.stdout


def quote(text):
    return "'" + text.replace("'", "''") + "'"


def json_line(obj):
    return json.dumps(obj, ensure_ascii=False)
