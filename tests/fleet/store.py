"""A PostgreSQL 15 of its own with the fleet's schema, for the store's tests and benchmark.

The server runs as the postgres user in a scratch folder, on a Unix socket there only (no TCP),
without fsync (what it holds is thrown away); it is stopped at the end. Every query goes through
psql, as an operator's would, under the role asked for.
"""

import os
import pwd
import shutil
import subprocess
import tempfile
import time

PG_BIN = "/usr/lib/postgresql/15/bin"
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fleet",
                      "schema.sql")


class Unavailable(Exception):
    """No PostgreSQL 15 here to run; the message says why."""


def quote(text):
    return "'" + text.replace("'", "''") + "'"


class Store:
    def __init__(self, settings=()):
        if not os.path.exists(os.path.join(PG_BIN, "postgres")):
            raise Unavailable("no PostgreSQL 15 in %s (tools/install-deps --tests installs it)" %
                              PG_BIN)
        try:
            self.user = pwd.getpwnam("postgres")
        except KeyError as error:
            raise Unavailable("no postgres user") from error
        if os.geteuid() not in (0, self.user.pw_uid):
            raise Unavailable("not root nor postgres: the server runs as postgres")
        self.dir = tempfile.mkdtemp(prefix="vulfix-store-")
        os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)
        self.data = os.path.join(self.dir, "data")
        self.server = None
        self._as_postgres([os.path.join(PG_BIN, "initdb"), "-D", self.data, "-A", "trust",
                           "-U", "postgres", "--no-sync", "-E", "UTF8", "--locale=C.UTF-8"])
        argv = [os.path.join(PG_BIN, "postgres"), "-D", self.data, "-k", self.dir,
                "-c", "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off",
                "-c", "full_page_writes=off"]
        for name, value in settings:
            argv += ["-c", "%s=%s" % (name, value)]
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self.server = subprocess.Popen(self._wrap(argv), stdout=self.log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while subprocess.run([os.path.join(PG_BIN, "pg_isready"), "-q", "-h", self.dir],
                             check=False).returncode != 0:
            if self.server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("PostgreSQL did not start: %s" % self.server_log())
            time.sleep(0.05)  # a fixed wait is the point: pg_isready is asked again until it answers
        self.sql("CREATE DATABASE vulfix", database="postgres")
        self.load_schema()

    def _wrap(self, argv):
        if os.geteuid() == self.user.pw_uid:
            return argv
        return ["runuser", "-u", "postgres", "--"] + argv

    def _as_postgres(self, argv):
        result = subprocess.run(self._wrap(argv), capture_output=True, check=False, timeout=120)
        if result.returncode != 0:
            raise RuntimeError("%s: %s" % (argv[0], result.stderr.decode(errors="replace")))

    def server_log(self):
        with open(os.path.join(self.dir, "server.log"), "rb") as text:
            return text.read()[-3000:].decode(errors="replace")

    def load_schema(self):
        self.sql_file(SCHEMA)

    def sql(self, text, role="postgres", database="vulfix", check=True, timeout=600):
        """Runs `text`; returns its rows (psql -At, fields split at a unit separator), or with
        check=False the completed process too."""
        result = subprocess.run(
            self._wrap([os.path.join(PG_BIN, "psql"), "-X", "-q", "-At", "-F", "\x1f",
                        "-v", "ON_ERROR_STOP=1", "-h", self.dir, "-U", role, "-d", database,
                        "-f", "-"]),
            input=text.encode(), capture_output=True, check=False, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("psql as %s failed: %s\n%s" % (
                role, result.stderr.decode(errors="replace"), text[:400]))
        rows = [line.split("\x1f") for line in
                result.stdout.decode(errors="surrogateescape").splitlines()]
        return rows if check else (rows, result)

    def sql_file(self, path, role="postgres"):
        with open(path, encoding="utf-8") as text:
            return self.sql(text.read(), role=role)

    def close(self):
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait(10)
        if self.server is not None:
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
