"""Opens a page in headless Chromium, as a reader's browser would, and tells what it logged.

Chromium is driven over its DevTools protocol on a pipe (--remote-debugging-pipe: JSON messages
ended by NUL on descriptors 3 and 4), so that nothing listens on a port and no package beyond
Debian's chromium is needed. Every console message of level error or warning, every exception
thrown and every entry of the browser's log at level error is collected; `evaluate` expressions
are run once the page has loaded.

    page = open_page("file:///tmp/page.html", ["document.title"])
    page.errors    # ["console error: ...", "exception: ..."], empty for a clean page
    page.values    # [the title]
"""
import json
import os
import shutil
import subprocess
import tempfile
import time

# The flags the browser is started with: no first-run work, no connection of its own to anywhere
# (this machine's network is closed: each attempt would fail loudly), a profile of its own.
FLAGS = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-quic",
         "--remote-debugging-pipe"]


def chromium():
    """The browser's program: $VULFIX_TEST_CHROMIUM, else chromium on PATH, else None."""
    return os.environ.get("VULFIX_TEST_CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")


class Page:
    def __init__(self):
        self.errors = []
        self.values = []


class _Pipe:
    def __init__(self, program, profile):
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        flags = FLAGS + ["--user-data-dir=" + profile]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")  # the sandbox will not start as root
        # Descriptors 3 and 4 of the child are the protocol's: moved there before exec, through
        # copies, since either pipe's own descriptor may be 3 or 4 already.
        def child():
            reading, writing = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(reading, 3)
            os.dup2(writing, 4)
        self.process = subprocess.Popen([program] + flags + ["about:blank"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=child,
                                        pass_fds=(3, 4))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.write = to_browser_w
        self.read = from_browser_r
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.write, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        """The next message, or None once `deadline` (time.monotonic()) has passed."""
        import select
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.read], [], [], left)[0]:
                return None
            chunk = os.read(self.read, 1 << 16)
            if not chunk:
                return None
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, deadline=None):
        wanted = self.send(method, params, session)
        while True:
            message = self.receive(deadline)
            if message is None:
                raise TimeoutError("no answer to " + method)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.events.append(message)

    def close(self):
        try:
            os.write(self.write, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
        except OSError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.write)
        os.close(self.read)


def _collect(page, message):
    method = message.get("method")
    params = message.get("params", {})
    if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "warning",
                                                                          "assert"):
        text = " ".join(str(arg.get("value", arg.get("description", ""))) for arg in
                        params.get("args", []))
        page.errors.append("console %s: %s" % (params.get("type"), text))
    elif method == "Runtime.exceptionThrown":
        details = params.get("exceptionDetails", {})
        page.errors.append("exception: %s" % details.get("exception", {}).get(
            "description", details.get("text")))
    elif method == "Log.entryAdded":
        entry = params.get("entry", {})
        if entry.get("level") in ("error", "warning"):
            page.errors.append("log %s: %s %s" % (entry.get("level"), entry.get("text"),
                                                  entry.get("url", "")))


def open_page(url, evaluate=(), timeout=60):
    """Loads `url`, waits for its load event and a quiet moment, and runs each of `evaluate`
    (JavaScript expressions, their values returned by value) in it. Raises when the browser
    cannot be started or does not answer within `timeout` seconds."""
    program = chromium()
    if program is None:
        raise FileNotFoundError("no chromium")
    profile = tempfile.mkdtemp(prefix="vulfix-chromium-")
    pipe = _Pipe(program, profile)
    page = Page()
    deadline = time.monotonic() + timeout
    try:
        target = pipe.call("Target.createTarget", {"url": "about:blank"}, deadline=deadline)
        session = pipe.call("Target.attachToTarget", {"targetId": target["targetId"],
                                                      "flatten": True},
                            deadline=deadline)["sessionId"]
        for domain in ("Runtime.enable", "Log.enable", "Page.enable"):
            pipe.call(domain, session=session, deadline=deadline)
        pipe.events.clear()  # about:blank's own
        pipe.call("Page.navigate", {"url": url}, session=session, deadline=deadline)
        loaded = False
        while not loaded:
            for message in pipe.events:
                _collect(page, message)
                loaded = loaded or message.get("method") == "Page.loadEventFired"
            pipe.events.clear()
            if not loaded:
                message = pipe.receive(deadline)
                if message is None:
                    raise TimeoutError("the page did not load: " + url)
                pipe.events.append(message)
        # What the page logs as it settles after its load (a script's timer, a late resource)
        # comes within this: the one fixed wait here, since no event says "nothing more comes".
        quiet = time.monotonic() + 0.5
        while True:
            message = pipe.receive(min(quiet, deadline))
            if message is None:
                break
            _collect(page, message)
        for expression in evaluate:
            result = pipe.call("Runtime.evaluate", {"expression": expression,
                                                    "returnByValue": True},
                               session=session, deadline=deadline)
            if "exceptionDetails" in result:
                page.errors.append("exception in the test's expression %s: %s" % (
                    expression, result["exceptionDetails"].get("text")))
                page.values.append(None)
            else:
                page.values.append(result["result"].get("value"))
            for message in pipe.events:
                _collect(page, message)
            pipe.events.clear()
    finally:
        pipe.close()
        shutil.rmtree(profile, ignore_errors=True)
    return page
