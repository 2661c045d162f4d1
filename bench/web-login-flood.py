#!/usr/bin/env python3
# From outside, what floods of wrong logins from many loopback addresses do to everyone else, on the
# real web server (WebTestServer, the browser suite's: its password is hashed at the program's own
# bcrypt cost) pinned to two cores, the clients to two others, as bench/web-load.sh pins them.
#
#   closed: 600 wrong JSON logins from 150 addresses (4 each, under the per-address throttle), every
#           connection closed as soon as its request is sent; then the right password from a fresh
#           address.
#   held:   128 wrong form logins held open (whole requests whose answers the clients wait for),
#           each answered or closed one replaced at once, for the hold's length; the right password
#           from a fresh address halfway through the hold and again once the holders have gone.
#   partial: 128 addresses, each holding one connection with a partial request (a login head with
#           part of its body, or part of a GET head), reopened as soon as the server closes it, for
#           the hold's length: the listener stays full and every newcomer makes room. Meanwhile the
#           right password from one more address, once a second, each on a new connection.
#
#   steady: 50 wrong JSON logins a second from 200 addresses (each answer awaited), for the hold's
#           length, while the right password is tried from one more address once a second: how many
#           of those tries were refused (503 while the password checks were full) and the longest time
#           the right password was kept out; and how the flood's own logins were answered (a 429 is
#           the throttle refusing an address).
#   streams: 128 chat streams (GET /api/chat/sessions/1/stream) of one session from four addresses,
#           each reopened a second after the server ends it (as the chat page first retries), for
#           the hold's length: the login page and
#           the right password from other addresses once a second each, on new connections; then the
#           streams' session logs out, and the script counts the streams still open 3 s later.
#
# Throughout, a logged-in client asks GET /api/items with its session cookie on a new connection
# every quarter second; the script prints, for each flood, how those were answered (the slowest
# answer, and how many were refused or not answered within 5 s), how the flood's own logins were
# answered, when the right password logged in (a 503 or 429 is retried after its Retry-After) and
# the server's CPU time, with the limits beside: every session answered within a second, the right
# password after the closed flood within five, and every right password during the partial hold
# answered with its cookie.
#
#   bench/web-login-flood.py [BUILD_DIR]        (build/ by default; needs its tests/web/WebTestServer)
#
# QUORVEL_LOGIN_FLOOD_CASES names the floods to run, separated by commas (all by default);
# QUORVEL_LOGIN_FLOOD_HOLD_SECONDS sets the hold (40 by default); QUORVEL_LOGIN_FLOOD_REOPEN_SECONDS the
# pause before a stream is reopened (1); QUORVEL_LOGIN_FLOOD_WAIT_SECONDS how
# long the right password is waited for (300); QUORVEL_WEB_LOAD_SERVER_CPUS and
# QUORVEL_WEB_LOAD_CLIENT_CPUS the cores (the machine's last two, and the two before them);
# QUORVEL_WEB_TEST_SERVER another server program.
import json, os, re, socket, subprocess, sys, threading, time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
program = os.environ.get("QUORVEL_WEB_TEST_SERVER", os.path.join(build, "tests/web/WebTestServer"))
hold_seconds = float(os.environ.get("QUORVEL_LOGIN_FLOOD_HOLD_SECONDS", "40"))
reopen_seconds = float(os.environ.get("QUORVEL_LOGIN_FLOOD_REOPEN_SECONDS", "1"))
wait_seconds = float(os.environ.get("QUORVEL_LOGIN_FLOOD_WAIT_SECONDS", "300"))
cases = os.environ.get("QUORVEL_LOGIN_FLOOD_CASES", "closed,held,partial,steady,streams").split(",")
cores = os.cpu_count()


def cpu_list(text):
    chosen = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        chosen.update(range(int(low), int(high or low) + 1))
    return chosen


server_cpus = os.environ.get("QUORVEL_WEB_LOAD_SERVER_CPUS", "%d,%d" % (cores - 2, cores - 1))
client_cpus = os.environ.get("QUORVEL_WEB_LOAD_CLIENT_CPUS", "%d-%d" % (cores - 4, cores - 3))
password = "browser-suite-password"
if not os.access(program, os.X_OK):
    sys.exit("web-login-flood: no %s (build the WebTestServer target)" % program)

server = subprocess.Popen(["taskset", "-c", server_cpus, program, "--password", password],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
os.sched_setaffinity(0, cpu_list(client_cpus))
port = None
for line in server.stdout:
    if line.startswith("LISTENING "):
        port = int(line.split()[1])
        break
if port is None:
    sys.exit("web-login-flood: the server did not listen")


def request(method, path, body=b"", headers=(), content_type=None):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, path, port)
    if content_type:
        head += "Content-Type: %s\r\n" % content_type
    for header in headers:
        head += header + "\r\n"
    if body or method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def json_login(secret):
    return request("POST", "/api/auth/login", json.dumps({"password": secret}).encode(),
                   content_type="application/json")


def form_login(secret):
    return request("POST", "/login", ("password=" + secret).encode(),
                   content_type="application/x-www-form-urlencoded")


def connect(source):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s, timeout):
    """The whole answer, b"" when the server closed without one, None when none came in time."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                return data
            data += piece
    except socket.timeout:
        return data if data else None
    except OSError:
        return data


def connected_with(source, raw):
    """A connection from source that has sent raw, or None when connecting or sending failed."""
    try:
        s = connect(source)
    except OSError:
        return None
    try:
        s.sendall(raw)
    except OSError:
        s.close()
        return None
    return s


def exchange(source, raw, timeout):
    try:
        s = connect(source)
    except OSError:
        return b""
    try:
        s.sendall(raw)
    except OSError:
        pass
    answer = read_answer(s, timeout)
    s.close()
    return answer


def status_of(answer):
    if answer is None:
        return "none"
    if not answer:
        return "closed"
    match = re.match(rb"HTTP/1\.1 (\d{3})", answer)
    return match.group(1).decode() if match else "?"


def sets_session(answer):
    """Whether the answer sets a session cookie (named for the listener's port)."""
    return re.search(rb"\r\nSet-Cookie: tessaro_session(_\d+)?=", answer or b"") is not None


def retry_after(answer):
    match = re.search(rb"\r\nRetry-After: (\d+)\r\n", answer or b"", re.IGNORECASE)
    return int(match.group(1)) if match else 1


token_answer = exchange("127.0.0.1", json_login(password), 60)
match = re.search(rb'"token":"([0-9a-f]+)"', token_answer or b"")
if not match:
    sys.exit("web-login-flood: no session (%r)" % token_answer)
cookie = "Cookie: tessaro_session=" + match.group(1).decode()
session_request = request("GET", "/api/items", headers=[cookie])


class SessionProbe:
    """GET /api/items with the session, a new connection every quarter second, in its own thread."""

    def __init__(self):
        self.samples = []  # (seconds, status)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            started = time.monotonic()
            answer = exchange("127.0.0.1", session_request, 5)
            self.samples.append((time.monotonic() - started, status_of(answer)))
            self.stopping.wait(max(0, 0.25 - (time.monotonic() - started)))

    def take(self):
        taken, self.samples = self.samples, []
        return taken

    def stop(self):
        self.stopping.set()
        self.thread.join()


def describe_sessions(samples):
    answered = [seconds for seconds, status in samples if status == "200"]
    failed = len(samples) - len(answered)
    slowest = "%.0f ms" % (1000 * max(answered)) if answered else "-"
    others = counts(status for _, status in samples if status != "200")
    return "%d asked, %d answered 200 (slowest %s; limit 1000 ms), %d refused or unanswered%s (limit 0)" % (
        len(samples), len(answered), slowest, failed, " (%s)" % others if others else "")


def right_password(source, raw, deadline):
    """Seconds until the right password logged in, and the tries; None when it did not in time."""
    started = time.monotonic()
    tries = 0
    while time.monotonic() < deadline:
        tries += 1
        answer = exchange(source, raw, max(0.1, deadline - time.monotonic()))
        status = status_of(answer)
        if status in ("200", "302") and sets_session(answer):
            return time.monotonic() - started, tries
        if status in ("503", "429"):
            time.sleep(min(retry_after(answer), max(0, deadline - time.monotonic())))
        elif status in ("closed", "?"):
            time.sleep(0.25)
        elif status != "none":
            return None, "%d (answered %s)" % (tries, status)
    return None, tries


def counts(statuses):
    tally = {}
    for status in statuses:
        tally[status] = tally.get(status, 0) + 1
    return ", ".join("%s %d" % (status, n) for status, n in sorted(tally.items()))


ticks = os.sysconf("SC_CLK_TCK")


def shut_down(sockets, lock):
    """Shuts the sockets still open both ways, so that whoever waits on them sees them close."""
    with lock:
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def cpu_seconds():
    """The CPU time the server (all its threads) has used."""
    with open("/proc/%d/stat" % server.pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def say(text):
    print(text, flush=True)


say("login floods on WebTestServer (server on cores %s, clients on %s)" % (server_cpus, client_cpus))
started = time.monotonic()
idle = exchange("127.0.2.250", json_login(password), 60)
say("one right password on the idle server: %.3f s (%s)" % (time.monotonic() - started, status_of(idle)))

probe = SessionProbe()
time.sleep(1)
probe.take()

def flood_closed():
    # ---- closed: every flood connection closed as soon as its request is sent
    wrong = json_login("wrong-password")
    cpu = cpu_seconds()
    started = time.monotonic()
    for i in range(600):
        try:
            s = connect("127.0.1.%d" % (1 + i % 150))
            s.sendall(wrong)
            s.close()
        except OSError:
            pass
    sent = time.monotonic() - started
    seconds, tries = right_password("127.0.2.1", json_login(password), time.monotonic() + wait_seconds)
    say("closed: 600 wrong logins from 150 addresses sent in %.2f s, each closed at once" % sent)
    say("  right password after the flood: %s (tries %s; limit 5 s)" %
        ("%.2f s" % seconds if seconds is not None else "not within %.0f s" % wait_seconds, tries))
    time.sleep(1)
    say("  sessions meanwhile: " + describe_sessions(probe.take()))
    say("  server CPU time from the flood to the right password's answer: %.1f s" % (cpu_seconds() - cpu))


def flood_held():
    # ---- held: 128 whole logins whose answers their clients wait for
    held_lock = threading.Lock()
    flood_statuses = []
    holding = threading.Event()
    holding.set()
    next_address = [0]
    open_holders = set()


    def holder():
        while holding.is_set():
            with held_lock:
                n = next_address[0]
                next_address[0] += 1
            # 4 failures a minute at most from each of 1,016 addresses, so the throttle never answers.
            source = "127.0.%d.%d" % (3 + (n // 254) % 4, 1 + n % 254)
            s = connected_with(source, form_login("wrong-password"))
            if s is None:
                continue
            with held_lock:
                open_holders.add(s)
            answer = read_answer(s, 600)
            with held_lock:
                open_holders.discard(s)
                if holding.is_set():
                    flood_statuses.append(status_of(answer))
            s.close()


    holders = [threading.Thread(target=holder, daemon=True) for _ in range(128)]
    cpu = cpu_seconds()
    started = time.monotonic()
    for thread in holders:
        thread.start()
    time.sleep(hold_seconds / 2)
    during = right_password("127.0.2.2", form_login(password), started + hold_seconds)
    remaining = started + hold_seconds - time.monotonic()
    if remaining > 0:
        time.sleep(remaining)
    during_sessions = probe.take()
    holding.clear()
    # The holders still waiting for an answer give up now: their connections close.
    shut_down(open_holders, held_lock)
    ended = time.monotonic()
    after = right_password("127.0.2.3", form_login(password), ended + wait_seconds)
    with held_lock:
        answered_during = counts(flood_statuses)
    say("held: 128 wrong form logins held open for %.0f s, each answered one replaced at once" % hold_seconds)
    say("  flood logins answered during the hold: %s" % (answered_during or "none"))
    say("  sessions during the hold: " + describe_sessions(during_sessions))
    say("  right password halfway through the hold: %s (tries %s)" %
        ("%.2f s" % during[0] if during[0] is not None else "not before the hold ended", during[1]))
    say("  right password after the hold: %s (tries %s)" %
        ("%.2f s" % after[0] if after[0] is not None else "not within %.0f s" % wait_seconds, after[1]))
    say("  sessions after the hold: " + describe_sessions(probe.take()))
    say("  server CPU time from the hold to the right password's answer after it: %.1f s" % (cpu_seconds() - cpu))


def flood_partial():
    # ---- partial: 128 connections whose requests never arrive whole, each reopened once it is closed
    partial_holding = threading.Event()
    partial_holding.set()
    partial_lock = threading.Lock()
    partial_open = set()
    reopened = [0]


    def partial_request(n):
        if n % 2 == 0:
            body = json.dumps({"password": "wrong-password"}).encode()
            return json_login("wrong-password")[:-len(body) // 2]
        head = request("GET", "/api/items", headers=[cookie])
        return head[:-2]


    def partial_holder(n):
        source = "127.0.5.%d" % (1 + n)
        raw = partial_request(n)
        while partial_holding.is_set():
            s = connected_with(source, raw)
            if s is None:
                time.sleep(0.01)
                continue
            with partial_lock:
                partial_open.add(s)
            read_answer(s, 600)
            with partial_lock:
                partial_open.discard(s)
                if partial_holding.is_set():
                    reopened[0] += 1
            s.close()


    partial_holders = [threading.Thread(target=partial_holder, args=(n,), daemon=True) for n in range(128)]
    probe.take()
    cpu = cpu_seconds()
    started = time.monotonic()
    for thread in partial_holders:
        thread.start()
    time.sleep(1)
    tries = []  # (seconds, status, logged in)
    while time.monotonic() < started + hold_seconds:
        tried = time.monotonic()
        answer = exchange("127.0.2.4", json_login(password), 10)
        tries.append((time.monotonic() - tried, status_of(answer), sets_session(answer)))
        time.sleep(max(0, 1 - (time.monotonic() - tried)))
    partial_cpu = cpu_seconds() - cpu
    partial_seconds = time.monotonic() - started
    partial_sessions = probe.take()
    partial_holding.clear()
    shut_down(partial_open, partial_lock)
    logged_in = [seconds for seconds, _, cookie_set in tries if cookie_set]
    say("partial: 128 partial requests from 128 addresses held for %.0f s, each reopened once closed" %
        hold_seconds)
    say("  partial requests closed by the server and reopened: %d" % reopened[0])
    say("  right password once a second: %d tried, %d logged in (slowest %s), %d not (%s; limit 0)" %
        (len(tries), len(logged_in), "%.0f ms" % (1000 * max(logged_in)) if logged_in else "-",
         len(tries) - len(logged_in), counts(status for _, status, cookie_set in tries if not cookie_set) or "-"))
    say("  sessions during the hold: " + describe_sessions(partial_sessions))
    say("  server CPU time during the hold: %.1f s (%.0f%% of one core)" %
        (partial_cpu, 100 * partial_cpu / partial_seconds))


def flood_steady():
    """50 wrong logins a second from 200 addresses, each answer awaited, for the hold's length."""
    lock = threading.Lock()
    flood = []  # statuses
    sending = threading.Event()
    sending.set()
    workers = []

    def attempt(n):
        answer = exchange("127.0.6.%d" % (1 + n % 200), json_login("wrong-password"), 30)
        with lock:
            flood.append(status_of(answer))

    def sender():
        n = 0
        began = time.monotonic()
        while sending.is_set():
            worker = threading.Thread(target=attempt, args=(n,), daemon=True)
            worker.start()
            workers.append(worker)
            n += 1
            time.sleep(max(0, began + n / 50 - time.monotonic()))

    probe.take()
    cpu = cpu_seconds()
    started = time.monotonic()
    sending_thread = threading.Thread(target=sender, daemon=True)
    sending_thread.start()
    tries = []  # (started, seconds, status, logged in)
    while time.monotonic() < started + hold_seconds:
        tried = time.monotonic()
        answer = exchange("127.0.2.5", json_login(password), 30)
        tries.append((tried - started, time.monotonic() - tried, status_of(answer),
                      sets_session(answer)))
        time.sleep(max(0, 1 - (time.monotonic() - tried)))
    sending.clear()
    sending_thread.join()
    steady_sessions = probe.take()
    for worker in workers:
        worker.join()
    steady_cpu = cpu_seconds() - cpu
    # Kept out: from a try that did not log in to the next one that did (or the hold's end).
    longest = 0.0
    out_since = None
    for at, seconds, status, logged_in in tries:
        if logged_in:
            if out_since is not None:
                longest = max(longest, at + seconds - out_since)
            out_since = None
        elif out_since is None:
            out_since = at
    if out_since is not None:
        longest = max(longest, hold_seconds - out_since)
    logged = [seconds for _, seconds, _, logged_in in tries if logged_in]
    with lock:
        flood_counts = counts(flood)
        attempts = len(flood)
    say("steady: 50 wrong logins a second from 200 addresses for %.0f s (%d sent)" % (hold_seconds, attempts))
    say("  flood logins answered: %s" % (flood_counts or "none"))
    say("  right password once a second: %d tried, %d logged in (slowest %s), %d not (%s); kept out %.1f s at "
        "the longest (limit: logged in on every try)" %
        (len(tries), len(logged), "%.0f ms" % (1000 * max(logged)) if logged else "-", len(tries) - len(logged),
         counts(status for _, _, status, logged_in in tries if not logged_in) or "-", longest))
    say("  sessions during the flood: " + describe_sessions(steady_sessions))
    say("  server CPU time during the flood: %.1f s" % steady_cpu)


def flood_streams():
    """128 chat streams of one session from four addresses, each reopened once it ends."""
    answer = exchange("127.0.2.7", json_login(password), 60)
    found = re.search(rb'"token":"([0-9a-f]+)"', answer or b"")
    if not found:
        say("streams: no session for the streams (%s)" % status_of(answer))
        return
    stream_cookie = "Cookie: tessaro_session=" + found.group(1).decode()
    stream_request = request("GET", "/api/chat/sessions/1/stream", headers=[stream_cookie])
    holding = threading.Event()
    holding.set()
    lock = threading.Lock()
    open_streams = set()
    tally = {"opened": 0, "ended": 0, "refused": 0}

    def holder(n):
        source = "127.0.7.%d" % (1 + n % 4)
        while holding.is_set():
            s = connected_with(source, stream_request)
            if s is None:
                time.sleep(0.01)
                continue
            with lock:
                open_streams.add(s)
            s.settimeout(600)
            head = b""
            try:
                head = s.recv(65536)
                streaming = head.startswith(b"HTTP/1.1 200")
                with lock:
                    tally["opened" if streaming else "refused"] += 1
                while streaming and s.recv(65536):
                    pass
            except OSError:
                pass
            with lock:
                open_streams.discard(s)
                if holding.is_set():
                    tally["ended"] += 1
            s.close()
            # A second before the next, as the chat page waits before its first reconnection.
            time.sleep(reopen_seconds)

    holders = [threading.Thread(target=holder, args=(n,), daemon=True) for n in range(128)]
    probe.take()
    cpu = cpu_seconds()
    started = time.monotonic()
    for thread in holders:
        thread.start()
    time.sleep(2)
    pages = []  # status of GET /login
    logins = []  # (seconds, status, logged in)
    login_page = request("GET", "/login")
    while time.monotonic() < started + hold_seconds:
        tried = time.monotonic()
        pages.append(status_of(exchange("127.0.2.8", login_page, 5)))
        answer = exchange("127.0.2.9", json_login(password), 10)
        logins.append((time.monotonic() - tried, status_of(answer), sets_session(answer)))
        time.sleep(max(0, 1 - (time.monotonic() - tried)))
    stream_sessions = probe.take()
    with lock:
        still_open = len(open_streams)
    holding.clear()
    logout = exchange("127.0.2.10", request("POST", "/api/auth/logout", headers=[stream_cookie]), 10)
    time.sleep(3)
    with lock:
        after_logout = len(open_streams)
    streams_cpu = cpu_seconds() - cpu
    shut_down(open_streams, lock)
    for thread in holders:
        thread.join(10)
    logged = [seconds for seconds, _, logged_in in logins if logged_in]
    say("streams: 128 chat streams of one session from 4 addresses held for %.0f s, each reopened %.2g s "
        "after it ended" % (hold_seconds, reopen_seconds))
    with lock:
        say("  streams answered 200: %d, ended by the server: %d, refused: %d; open at the hold's end: %d" %
            (tally["opened"], tally["ended"], tally["refused"], still_open))
    say("  login page once a second: %d asked, %s (limit: every one 200)" % (len(pages), counts(pages)))
    say("  right password once a second: %d tried, %d logged in (slowest %s), %d not (%s; limit 0)" %
        (len(logins), len(logged), "%.0f ms" % (1000 * max(logged)) if logged else "-", len(logins) - len(logged),
         counts(status for _, status, logged_in in logins if not logged_in) or "-"))
    say("  sessions during the hold: " + describe_sessions(stream_sessions))
    say("  the streams' session logged out: %s; its streams still open 3 s later: %d (limit 0)" %
        (status_of(logout), after_logout))
    say("  server CPU time during the hold: %.1f s" % streams_cpu)


floods = {"closed": flood_closed, "held": flood_held, "partial": flood_partial, "steady": flood_steady,
          "streams": flood_streams}
for case in cases:
    floods[case.strip()]()
probe.stop()
server.stdin.close()
server.wait(timeout=120)
