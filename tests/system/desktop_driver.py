#!/usr/bin/env python3
"""The desktop system test's checks over the program's browser interface (run-desktop-system-test.sh).

    desktop_driver.py <origin> <password> <cookie file> login
    desktop_driver.py <origin> <password> <cookie file> wait-processed <items> <seconds> <request log>
    desktop_driver.py <origin> <password> <cookie file> check-pages <word>
    desktop_driver.py <origin> <password> <cookie file> uuids
    desktop_driver.py <origin> <password> <cookie file> check-digest <request log>
    desktop_driver.py <origin> <password> <cookie file> clip <url> <word> <seconds> <request log>
    desktop_driver.py <origin> <password> <cookie file> check-clip <stable UUID> <word>
    desktop_driver.py <origin> <password> <cookie file> find-word <word> <file name>
    desktop_driver.py <origin> <password> <cookie file> check-window <window report> <items> <width>x<height>
    desktop_driver.py <origin> <password> <cookie file> hold-chat-stream

Each step reuses the session of the cookie file, logging in first when it has none. A failed check
prints why and exits 1.
"""
import datetime
import http.client
import http.cookiejar
import json
import re
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

AI_TITLE = "Field notes kept in the folder"
AI_TAGS = ["fieldwork", "archive", "observation", "notebook", "record"]


def fail(message):
    print(f"desktop system test failed: {message}", file=sys.stderr)
    sys.exit(1)


class Browser:
    def __init__(self, origin, password, cookie_file):
        self.origin = origin
        self.password = password
        self.jar = http.cookiejar.MozillaCookieJar(cookie_file)
        try:
            self.jar.load(ignore_discard=True, ignore_expires=True)
        except (FileNotFoundError, http.cookiejar.LoadError):
            pass
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))

    def request(self, method, path, body=None):
        data = None
        headers = {}
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        request = urllib.request.Request(self.origin + path, data=data, method=method, headers=headers)
        try:
            with self.opener.open(request, timeout=10) as answer:
                return answer.status, answer.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode("utf-8", "replace")

    def login(self, try_wrong_password=True):
        if try_wrong_password:
            status, _ = self.request("POST", "/api/auth/login", {"password": "not-" + self.password})
            if status != 401:
                fail(f"a wrong password answered {status}")
        status, text = self.request("POST", "/api/auth/login", {"password": self.password})
        if status != 200:
            fail(f"the login answered {status}: {text}")
        self.jar.save(ignore_discard=True, ignore_expires=True)

    def json(self, path):
        status, text = self.request("GET", path)
        if status == 401:
            self.login()
            status, text = self.request("GET", path)
        if status != 200:
            fail(f"GET {path} answered {status}: {text[:300]}")
        return json.loads(text)

    def page(self, path):
        status, text = self.request("GET", path)
        if status != 200:
            fail(f"GET {path} answered {status}")
        return text

    def items(self, path="/api/items?pageSize=100"):
        timeline = self.json(path)
        return [item for day in timeline["days"] for part in day["parts"] for item in part["items"]]


def request_count(log):
    with open(log, encoding="utf-8") as lines:
        return sum(1 for line in lines if not line.startswith("port "))


def request_kinds(log):
    """The kinds of the chat requests the log names ("summary", "digest", ...)."""
    with open(log, encoding="utf-8") as lines:
        return [fields[2] for fields in (line.split() for line in lines) if len(fields) > 2]


def wait_processed(browser, expected, seconds, log):
    """Until the folder's items all carry their AI title and summary and the online service has
    had no request for two seconds: the pipeline is idle."""
    deadline = time.monotonic() + seconds
    quiet_since, last_count = None, -1
    while True:
        items = [item for item in browser.items() if item.get("sourceType") == "folder"]
        done = len(items) >= expected and all(item["title"] == AI_TITLE and item["hasSummary"] for item in items)
        count = request_count(log)
        if done:
            if count != last_count:
                quiet_since, last_count = time.monotonic(), count
            elif time.monotonic() - quiet_since >= 2:
                return
        if time.monotonic() > deadline:
            fail(f"the pipeline did not finish within {seconds} s: {json.dumps(items)[:800]}")
        time.sleep(0.2)


def check_today(browser):
    """The folder's items are listed under today, each in a part of the day with its hours."""
    days = browser.json("/api/items?pageSize=100")["days"]
    today = datetime.date.today().isoformat()
    for day in days:
        for part in day["parts"]:
            for item in part["items"]:
                if item.get("sourceType") != "folder":
                    continue
                if day["dayKey"] != today:
                    fail(f"the folder's item {item['stableUUID']} is listed under {day['dayKey']}, not today {today}")
                if not part.get("title") or not 0 <= part["startHour"] <= part["endHour"] <= 23:
                    fail(f"the folder's item {item['stableUUID']} is in no part of the day: {json.dumps(part)[:300]}")


def check_pages(browser, word):
    items = [item for item in browser.items() if item.get("sourceType") == "folder"]
    if not items:
        fail("the timeline lists no item of the folder")
    check_today(browser)
    timeline = browser.page("/")
    if AI_TITLE not in timeline:
        fail("the timeline page does not show the items' AI titles")
    path = "/api/search?scope=content&q=" + urllib.parse.quote(word)
    hits = browser.items(path)
    if len(hits) != 1:
        fail(f"the search for {word!r} found {len(hits)} items, not the one document holding it: "
             f"{json.dumps(browser.json(path))[:600]}")
    item_page = browser.page("/item/" + items[0]["stableUUID"])
    if "Field notes kept in the folder" not in item_page:
        fail("the item page does not show the summary")
    missing = [tag for tag in AI_TAGS if tag not in item_page]
    if missing:
        fail(f"the item page lacks the tags {missing}")


# A digest's citation as the summary service links it: "[#n](<item link>)".
DIGEST_CITATION = re.compile(r"\[#(\d+)\]\(tessaro://select-item\?id=(\d+)\)")
# The words of the fake service's theme bullets (tests/support/SystemRoadReplies).
DIGEST_THEME = "records what its author saw"


# The parts of a day the summary routes name, by their first and last hour.
DAYPARTS = [("night", 0, 5), ("morning", 6, 11), ("afternoon", 12, 17), ("evening", 18, 23)]


def check_digest_text(browser, path, listed):
    """The digest the path answers shows the service's answer with numbered citations linking each
    item the timeline lists for its time, every number naming one item."""
    digest = browser.json(path)
    text = digest.get("text", "")
    if digest.get("isError") or not text:
        fail(f"the digest of {path} is an error or empty: {json.dumps(digest)[:600]}")
    links = DIGEST_CITATION.findall(text)
    numbers = {}
    for number, item_id in links:
        if numbers.setdefault(number, item_id) != item_id:
            fail(f"the digest's citation [#{number}] links two items: {text[:800]}")
    if not {int(item_id) for _, item_id in links} <= {item["itemId"] for item in browser.items()}:
        fail(f"the digest links items that are not in the timeline: {text[:800]}")
    # The service's theme bullets, one per section of its context, each citing its item: every
    # document has a summary of its own, so each is a section of the digest.
    cited = {int(item_id) for line in text.splitlines() if DIGEST_THEME in line
             for _, item_id in DIGEST_CITATION.findall(line)}
    listed_ids = {item["itemId"] for item in listed}
    if cited != listed_ids:
        fail(f"the digest of {path} has cited bullets linking {sorted(cited)}, not the listed items "
             f"{sorted(listed_ids)}: {text[:800]}")


def check_digest(browser, log):
    """Today's digest and the digest of the part of today that lists the folder, asked for as the
    browser interface offers them (generated on the first ask), cite every item listed for their
    time: the folder's and the clip's."""
    day = browser.json("/api/items?pageSize=100")["days"][0]
    for part in day["parts"]:
        folder = [item for item in part["items"] if item.get("sourceType") == "folder"]
        if folder:
            break
    else:
        fail("today's parts list no item of the folder for the digest")
    in_day = [item for part in day["parts"] for item in part["items"]]
    check_digest_text(browser, "/api/summaries/daily/" + day["dayKey"], in_day)
    name = next(name for name, first, last in DAYPARTS if first <= part["startHour"] <= last)
    if any(not first <= part["endHour"] <= last for n, first, last in DAYPARTS if n == name):
        fail(f"the timeline's part {part['title']} is not one of the summaries' parts")
    check_digest_text(browser, f"/api/summaries/daypart/{day['dayKey']}/{name}", part["items"])
    # The service's log is written within moments of each request.
    deadline = time.monotonic() + 5
    while request_kinds(log).count("digest") < 2:
        if time.monotonic() > deadline:
            fail(f"the service had {request_kinds(log).count('digest')} digest requests, not one per digest")
        time.sleep(0.1)


def send_clip(browser, url):
    """POSTs the URL to the clip endpoint as a browser's clipper does, with the session: the job."""
    status, text = browser.request("POST", "/api/clip", {"url": url})
    if status == 401:
        browser.login()
        status, text = browser.request("POST", "/api/clip", {"url": url})
    if status != 202:
        fail(f"the clip of {url} answered {status}: {text[:300]}")
    answer = json.loads(text)
    if answer.get("ok") is not True or answer.get("job", {}).get("url") != url:
        fail(f"the clip endpoint's answer is not a queued job of {url}: {text[:300]}")
    return answer["job"]


def clip(browser, url, word, seconds, log):
    """Sends the URL, follows its job until the clip is saved, then waits until the clipped item
    carries its AI title and summary and the online service has had no request for two seconds.
    The item holds the word of the page's text. Prints the item's stable UUID."""
    job = send_clip(browser, url)
    deadline = time.monotonic() + seconds
    while job["state"] in ("queued", "running"):
        if time.monotonic() > deadline:
            fail(f"the clip job did not finish within {seconds} s: {json.dumps(job)}")
        time.sleep(0.2)
        job = browser.json("/api/clip/jobs/" + job["id"])
    if job["state"] != "completed" or not job.get("stableUUID"):
        fail(f"the clip job ended {job['state']}: {json.dumps(job)}")
    uuid = job["stableUUID"]
    quiet_since, last_count = None, -1
    while True:
        found = [item for item in browser.items() if item["stableUUID"] == uuid]
        done = bool(found) and found[0]["title"] == AI_TITLE and found[0]["hasSummary"]
        count = request_count(log)
        if done:
            if count != last_count:
                quiet_since, last_count = time.monotonic(), count
            elif time.monotonic() - quiet_since >= 2:
                break
        if time.monotonic() > deadline:
            fail(f"the clipped item was not processed within {seconds} s: {json.dumps(found)[:600]}")
        time.sleep(0.2)
    check_clip(browser, uuid, word, url)
    print(uuid)


def check_clip(browser, uuid, word, url=None):
    """The clipped item is on the timeline with its AI title, holds the word of the fetched page
    (not a clip that only records the URL), and its page shows its summary."""
    found = [item for item in browser.items() if item["stableUUID"] == uuid]
    if len(found) != 1:
        fail(f"the timeline lists the clipped item {uuid} {len(found)} times")
    item = found[0]
    if item["title"] != AI_TITLE or not item["hasSummary"]:
        fail(f"the clipped item lacks its AI title or summary: {json.dumps(item)}")
    if url is not None and item.get("url") != url:
        fail(f"the clipped item records the URL {item.get('url')!r}, not {url!r}")
    content = browser.json("/api/items/" + uuid).get("content", "")
    if word not in content:
        fail(f"the clipped item does not hold the page's word {word!r}: {content[:400]!r}")
    if f'href="/item/{uuid}' not in browser.page("/"):
        fail("the timeline page does not link the clipped item")
    item_page = browser.page("/item/" + uuid)
    if "The note records observations written down by its author" not in item_page:
        fail("the clipped item's page does not show its summary")


def find_word(browser, word, file_name):
    """The content search finds the word in exactly one item, the folder's file of that name."""
    path = "/api/search?scope=content&q=" + urllib.parse.quote(word)
    hits = browser.items(path)
    if len(hits) != 1 or file_name not in json.dumps(hits[0]):
        fail(f"the search for {word!r} did not find {file_name} alone: {json.dumps(browser.json(path))[:600]}")


def check_window(browser, report_file, expected, size):
    """The main window's widgets, found by their Qt object names, as the program's window report
    gives them: the window has its default size on this screen, every toolbar item, the search
    field and the chat group among them, shows in the toolbar itself (none behind its overflow
    button), its timeline model holds the items the browser interface lists,
    the folder's with their AI titles, the status bar counts them and shows no error, each grab
    shows its sidebar tab, every open window lies within the screen's available area and the
    timeline's status header, when it does not fit, ends in an ellipsis."""
    with open(report_file, encoding="utf-8") as file:
        report = json.load(file)
    if not report.get("mainWindowFound") or report["mainWindowObjectName"] != "quorvel.main.window":
        fail(f"the window report found no main window: {report.get('mainWindowObjectName')!r}")
    if report["objectNamesMissing"]:
        fail(f"the main window has no widgets named {report['objectNamesMissing']}")
    shown_size = f"{report['window']['width']}x{report['window']['height']}"
    if shown_size != size:
        fail(f"the main window opened at {shown_size}, not at its default size on this screen, {size}")
    titles = report["timeline"]["itemTitles"]
    listed = [item["title"] for item in browser.items()]
    if sorted(titles) != sorted(listed):
        fail(f"the window's timeline model holds {titles}, the browser interface lists {listed}")
    folder_titles = [title for title in titles if title == AI_TITLE]
    if len(folder_titles) < expected:
        fail(f"the window's timeline model holds {len(folder_titles)} items titled {AI_TITLE!r}, "
             f"not the folder's {expected}: {titles}")
    toolbar = report["toolbar"]
    hidden = [item["identifier"] for item in toolbar["items"] if item["inOverflow"]]
    if toolbar["overflowShown"] or hidden or not toolbar["searchField"]["visible"]:
        fail(f"the toolbar at {report['window']['width']}x{report['window']['height']} does not show every "
             f"item: behind its overflow button {hidden}, search field {toolbar['searchField']}")
    status = report["statusBar"]
    if status["showsError"]:
        fail(f"the status bar shows an error: {status['errors']} ({status['text']!r})")
    if f"Total items: {len(listed)}" not in status["texts"]:
        fail(f"the status bar does not count the {len(listed)} items: {status['text']!r}")
    for grab in report["grabs"]:
        if not grab["written"] or not grab["tabShown"]:
            fail(f"the main window was not grabbed on its sidebar's {grab['tab']} tab: {grab}")
    if not report["allWindowsWithinAvailableArea"]:
        fail(f"a window lies outside the screen's available area: {report['windows']}")
    header = report["statusHeader"]
    if header["cut"] and not (header["shownText"].endswith("\u2026")
                              and header["text"].startswith(header["shownText"][:-1].rstrip())):
        fail(f"the timeline's status header is cut without an ellipsis at its tail: {header}")


def hold_chat_stream(browser):
    """A browser's chat page left open: a new chat session (asked for again until the Set has an
    active source), its event stream opened and held, and a question whose answer streams into it
    asked again each time the last answer ended, until the program closes the connection. Prints
    "streaming" once the stream has answered; ends with status 0 when the program goes."""
    def ask():
        try:
            while browser.request("POST", f"/api/chat/sessions/{session}/messages?stream=1",
                                  {"text": "What did the notes record this week?"})[0] != 202:
                time.sleep(0.5)
        except (OSError, http.client.HTTPException):
            pass

    def ask_in_background():
        threading.Thread(target=ask, daemon=True).start()

    try:
        while True:
            status, text = browser.request("POST", "/api/chat/sessions", {})
            if status == 401:
                browser.login(try_wrong_password=False)
            elif status == 201:
                break
            else:
                time.sleep(0.5)
        session = json.loads(text)["sessionId"]
        stream = browser.opener.open(browser.origin + f"/api/chat/sessions/{session}/stream", timeout=None)
        announced = False
        while line := stream.readline():
            if not announced:
                print("streaming", flush=True)
                announced = True
                ask_in_background()
            if line.strip() in (b"event: done", b"event: failed"):
                ask_in_background()
    except (OSError, http.client.HTTPException):
        pass


def main():
    origin, password, cookies, step = sys.argv[1:5]
    browser = Browser(origin, password, cookies)
    if step == "login":
        browser.login()
    elif step == "wait-processed":
        wait_processed(browser, int(sys.argv[5]), float(sys.argv[6]), sys.argv[7])
    elif step == "check-pages":
        check_pages(browser, sys.argv[5])
    elif step == "check-digest":
        check_digest(browser, sys.argv[5])
    elif step == "clip":
        clip(browser, sys.argv[5], sys.argv[6], float(sys.argv[7]), sys.argv[8])
    elif step == "check-clip":
        check_clip(browser, sys.argv[5], sys.argv[6])
    elif step == "find-word":
        find_word(browser, sys.argv[5], sys.argv[6])
    elif step == "check-window":
        check_window(browser, sys.argv[5], int(sys.argv[6]), sys.argv[7])
    elif step == "hold-chat-stream":
        hold_chat_stream(browser)
    elif step == "uuids":
        print("\n".join(sorted(item["stableUUID"] for item in browser.items())))
    else:
        fail(f"unknown step {step}")


if __name__ == "__main__":
    main()
