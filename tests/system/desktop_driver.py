#!/usr/bin/env python3
"""The desktop system test's checks over the program's browser interface (run-desktop-system-test.sh).

    desktop_driver.py <origin> <password> <cookie file> login
    desktop_driver.py <origin> <password> <cookie file> wait-processed <items> <seconds> <request log>
    desktop_driver.py <origin> <password> <cookie file> check-pages <word>
    desktop_driver.py <origin> <password> <cookie file> uuids
    desktop_driver.py <origin> <password> <cookie file> check-window <window report> <items>

Each step reuses the session of the cookie file, logging in first when it has none. A failed check
prints why and exits 1.
"""
import http.cookiejar
import json
import sys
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

    def login(self):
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


def check_pages(browser, word):
    items = [item for item in browser.items() if item.get("sourceType") == "folder"]
    if not items:
        fail("the timeline lists no item of the folder")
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


def check_window(browser, report_file, expected):
    """The main window's widgets, found by their Qt object names, as the program's window report
    gives them: its timeline model holds the items the browser interface lists, the folder's with
    their AI titles, the status bar counts them and shows no error, and each grab shows its
    sidebar tab."""
    with open(report_file, encoding="utf-8") as file:
        report = json.load(file)
    if not report.get("mainWindowFound") or report["mainWindowObjectName"] != "quorvel.main.window":
        fail(f"the window report found no main window: {report.get('mainWindowObjectName')!r}")
    if report["objectNamesMissing"]:
        fail(f"the main window has no widgets named {report['objectNamesMissing']}")
    titles = report["timeline"]["itemTitles"]
    listed = [item["title"] for item in browser.items()]
    if sorted(titles) != sorted(listed):
        fail(f"the window's timeline model holds {titles}, the browser interface lists {listed}")
    folder_titles = [title for title in titles if title == AI_TITLE]
    if len(folder_titles) < expected:
        fail(f"the window's timeline model holds {len(folder_titles)} items titled {AI_TITLE!r}, "
             f"not the folder's {expected}: {titles}")
    status = report["statusBar"]
    if status["showsError"]:
        fail(f"the status bar shows an error: {status['errors']} ({status['text']!r})")
    if f"Total items: {len(listed)}" not in status["texts"]:
        fail(f"the status bar does not count the {len(listed)} items: {status['text']!r}")
    for grab in report["grabs"]:
        if not grab["written"] or not grab["tabShown"]:
            fail(f"the main window was not grabbed on its sidebar's {grab['tab']} tab: {grab}")


def main():
    origin, password, cookies, step = sys.argv[1:5]
    browser = Browser(origin, password, cookies)
    if step == "login":
        browser.login()
    elif step == "wait-processed":
        wait_processed(browser, int(sys.argv[5]), float(sys.argv[6]), sys.argv[7])
    elif step == "check-pages":
        check_pages(browser, sys.argv[5])
    elif step == "check-window":
        check_window(browser, sys.argv[5], int(sys.argv[6]))
    elif step == "uuids":
        print("\n".join(sorted(item["stableUUID"] for item in browser.items())))
    else:
        fail(f"unknown step {step}")


if __name__ == "__main__":
    main()
