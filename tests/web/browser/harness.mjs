// The browser suite's harness. A test file calls webSuite() once: before its tests it starts
// WebTestServer (the real server over a seeded library, see tests/web/WebTestServerFixture.cpp) and
// connects to the run's one chromium (suite.mjs launches it; a file run on its own launches its
// own). suite.test() gives each test a fresh browser context whose route aborts every request not
// to the server, and fails the test for any console error, page error, CSP violation or blocked
// request it caused. Actions wait 5 s at most, a test 30 s; waits are on selectors and responses.
//
// A new page's tests go in a file of their own, <page>.test.mjs beside this one (node's runner
// finds it); each file gets a fresh server, so no file sees another's clicks:
//
//   import assert from 'node:assert/strict';
//   import { webSuite } from './harness.mjs';
//   const suite = webSuite();
//   suite.test('what the page does', async ({ page, origin, fixture, logIn, screenshot }) => {
//     await logIn();
//     await page.goto(`${origin}/item/${fixture.READING_LIST_UUID}`);
//     ...
//   });
//
// fixture holds what the server's seeding announced (WebTestServerFixture.cpp): the data a page
// needs is added there, in a seeding function of its own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import readline from 'node:readline';
import { after, before, test as nodeTest } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The packages are installed into the build folder, not beside the sources.
const nodeModules = process.env.QUORVEL_BROWSER_NODE_MODULES ?? path.join(here, 'node_modules');
// Also for a test that launches a chromium of its own (extension.test.mjs).
export const { chromium } = createRequire(import.meta.url)(path.join(nodeModules, 'playwright-core'));

export const ACTION_TIMEOUT_MS = 5_000;
export const TEST_TIMEOUT_MS = 30_000;
export const PASSWORD = 'browser-suite password';
const SERVER_START_TIMEOUT_MS = 20_000;

// Headless on any machine: no GPU, no /dev/shm, and none of the browser's own connections to the
// outside, which this suite's machines refuse anyway. Also for a chromium of a test's own.
export const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function chromiumLaunchOptions() {
  return {
    executablePath: process.env.QUORVEL_CHROMIUM || 'chromium',
    headless: true,
    // No sandbox: CI runs as root, where chromium refuses to start with one.
    chromiumSandbox: false,
    args: ['--no-sandbox', ...CHROMIUM_ARGS],
  };
}

// The run's one browser, for suite.mjs.
export function launchBrowserServer() {
  return chromium.launchServer(chromiumLaunchOptions());
}

// The run's browser, or with hostName a chromium of the file's own that resolves that name (and
// only it) to 127.0.0.1, as a name on the network would lead to the server.
function connectBrowser(hostName) {
  const endpoint = process.env.QUORVEL_BROWSER_WS_ENDPOINT;
  if (endpoint && !hostName) return chromium.connect(endpoint, { timeout: SERVER_START_TIMEOUT_MS });
  const options = chromiumLaunchOptions();
  if (hostName) options.args.push(`--host-resolver-rules=MAP ${hostName} 127.0.0.1`);
  return chromium.launch(options);
}


// WebTestServer as a child process: "FIXTURE <name> <value>" lines fill fixture, "LISTENING
// <port>" ends the start. Closing its standard input stops it.
class WebTestServer {
  static async start() {
    const binary = process.env.QUORVEL_WEB_TEST_SERVER;
    assert.ok(binary, 'QUORVEL_WEB_TEST_SERVER names the WebTestServer program');
    const child = spawn(binary, ['--password', PASSWORD], { stdio: ['pipe', 'pipe', 'inherit'] });
    const server = new WebTestServer(child);
    await server.#waitForLine(/^LISTENING (\d+)$/, SERVER_START_TIMEOUT_MS, (match) => {
      server.port = Number(match[1]);
    });
    return server;
  }

  constructor(child) {
    this.child = child;
    this.fixture = {};
    this.port = 0;
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    this.#waiters = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const fixture = /^FIXTURE (\S+) (.*)$/.exec(line);
      if (fixture) this.fixture[fixture[1]] = fixture[2];
      for (const waiter of [...this.#waiters]) {
        const match = waiter.pattern.exec(line);
        if (match) waiter.resolve(match);
      }
    });
  }

  #waiters;

  #waitForLine(pattern, timeoutMs, onMatch) {
    return new Promise((resolve, reject) => {
      const waiter = { pattern };
      const finish = (error, match) => {
        clearTimeout(timer);
        this.#waiters = this.#waiters.filter((w) => w !== waiter);
        if (error) reject(error);
        else resolve(onMatch ? onMatch(match) : match);
      };
      const timer = setTimeout(() => finish(new Error(`WebTestServer did not print ${pattern}`)), timeoutMs);
      waiter.resolve = (match) => finish(null, match);
      this.#waiters.push(waiter);
      this.exited.then(({ code, signal }) =>
        finish(new Error(`WebTestServer ended (${signal ?? code}) before printing ${pattern}`)),
      );
    });
  }

  // Where the browser reaches it: 127.0.0.1 unless a suite names the server otherwise.
  get origin() {
    return this.namedOrigin ?? `http://127.0.0.1:${this.port}`;
  }

  set origin(value) {
    this.namedOrigin = value;
  }

  // Opens one of the fixture's gates (a held outside page) and waits until it is open.
  async openGate(name) {
    const opened = this.#waitForLine(new RegExp(`^OPENED ${name}$`), ACTION_TIMEOUT_MS);
    this.child.stdin.write(`OPEN ${name}\n`);
    await opened;
  }

  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    const { code, signal } = await this.exited;
    clearTimeout(timer);
    assert.equal(signal ?? code, 0, 'WebTestServer ends cleanly when its input closes');
  }
}

function screenshotFolder() {
  const folder =
    process.env.QUORVEL_BROWSER_SCREENSHOTS ?? path.join(os.tmpdir(), 'quorvel-browser-screenshots');
  mkdirSync(folder, { recursive: true });
  return folder;
}

// What one test's pages did wrong, collected from the whole context.
class PageProblems {
  constructor(origin) {
    this.origin = origin;
    this.list = [];
    this.expected = [];
  }

  // A failed load the test causes on purpose (a refused fetch): consumed once, and required.
  expectResourceError(pathname, status) {
    this.expected.push({ pathname, status, seen: false });
  }

  #resourceError(message) {
    const match = /the server responded with a status of (\d+)/.exec(message.text());
    if (!match) return null;
    const url = new URL(message.location().url || 'about:blank');
    if (url.origin !== this.origin) return null;
    return { pathname: url.pathname, status: Number(match[1]) };
  }

  onConsole(message) {
    if (message.type() !== 'error') return;
    const text = message.text();
    const failedLoad = this.#resourceError(message);
    if (failedLoad) {
      const expected = this.expected.find(
        (e) => !e.seen && e.pathname === failedLoad.pathname && e.status === failedLoad.status,
      );
      if (expected) {
        expected.seen = true;
        return;
      }
    }
    const isViolation = /Content Security Policy|^securitypolicyviolation:/.test(text);
    const kind = isViolation ? 'CSP violation' : 'console error';
    this.list.push(`${kind}: ${text} (${message.location().url})`);
  }

  // What was reported so far, which then no longer fails the test (for the harness's own test).
  take() {
    return this.list.splice(0);
  }

  check() {
    const missing = this.expected
      .filter((e) => !e.seen)
      .map((e) => `expected failed load ${e.status} ${e.pathname}`);
    return [...this.list, ...missing];
  }
}

// A server the caller runs itself (the desktop system test's program): its origin, nothing to
// start or stop, no fixture.
class ExternalServer {
  constructor(origin) {
    this.origin = origin;
    this.fixture = {};
  }

  async stop() {}
}

// Registers the file's set-up and gives its tests. With external ({ origin, password }) the tests
// run against that server, which is already listening, and logIn() sends its password. With
// { hostName } the tests reach WebTestServer at http://<hostName>:<port>, a name that is not
// localhost, as a browser elsewhere on the network reaches the server.
export function webSuite(external = null, { hostName = null } = {}) {
  const suite = { server: null, browser: null };
  let shotCount = 0;

  before(async () => {
    suite.server = external ? new ExternalServer(external.origin) : await WebTestServer.start();
    if (hostName) suite.server.origin = `http://${hostName}:${suite.server.port}`;
    suite.browser = await connectBrowser(hostName);
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.stop();
  });

  // One test: fn receives { page, context, server, origin, fixture, problems, logIn, screenshot }.
  suite.test = (name, fn) =>
    nodeTest(name, { timeout: TEST_TIMEOUT_MS }, async () => {
      const { server } = suite;
      const origin = server.origin;
      const context = await suite.browser.newContext({ viewport: { width: 1280, height: 800 } });
      context.setDefaultTimeout(ACTION_TIMEOUT_MS);
      context.setDefaultNavigationTimeout(ACTION_TIMEOUT_MS);
      const problems = new PageProblems(origin);
      await context.route('**/*', (route) => {
        const url = new URL(route.request().url());
        if (url.origin === origin) return route.continue();
        problems.list.push(`blocked request outside the server: ${url.href}`);
        return route.abort('blockedbyclient');
      });
      // Chromium also logs each violation on the console; the event gives its directive.
      await context.addInitScript(() => {
        document.addEventListener('securitypolicyviolation', (event) => {
          const blocked = event.blockedURI || 'inline';
          console.error(`securitypolicyviolation: ${event.violatedDirective} blocked ${blocked}`);
        });
      });
      context.on('console', (message) => problems.onConsole(message));
      context.on('weberror', (error) => problems.list.push(`page error: ${error.error().message}`));
      const page = await context.newPage();

      // The password form, filled and sent; the POST's own answer (its redirect).
      const logIn = async (password = external?.password ?? PASSWORD) => {
        await page.goto(`${origin}/login`);
        await page.fill('input[name="password"]', password);
        const posted = page.waitForResponse(
          (response) =>
            response.request().method() === 'POST' && new URL(response.url()).pathname === '/login',
        );
        await page.click('button[type="submit"]');
        const response = await posted;
        // Either answer redirects away from the bare form ("/" or "/login?error=1"): waits for
        // that page to load.
        await page.waitForURL((url) => url.href !== `${origin}/login`);
        return response;
      };
      // The page at both widths, full length, for review (never compared).
      const screenshot = async (label) => {
        const folder = screenshotFolder();
        const base = `${path.basename(process.argv[1] ?? 'suite', '.test.mjs')}-${++shotCount}-${label}`;
        for (const size of [
          { width: 1280, height: 800 },
          { width: 390, height: 844 },
        ]) {
          await page.setViewportSize(size);
          await page.screenshot({ path: path.join(folder, `${base}-${size.width}.png`), fullPage: true });
        }
        await page.setViewportSize({ width: 1280, height: 800 });
      };

      let failure = null;
      try {
        await fn({ page, context, server, origin, fixture: server.fixture, problems, logIn, screenshot });
      } catch (error) {
        failure = error;
      }
      await context.close();
      const found = problems.check();
      if (failure && found.length > 0) failure.message += `\nand the pages reported:\n${found.join('\n')}`;
      if (failure) throw failure;
      assert.deepEqual(
        found,
        [],
        'the pages report no console error, page error, CSP violation or blocked request',
      );
    });

  return suite;
}

// On the chat page: clicks "New" and waits until the new, empty session follows its stream; its id.
// The page opens a session of its own as it loads (the newest, or one it makes): "New" is clicked
// only once that one is connected, so the session made, the stream opened and the "Connected." seen
// are the new session's, and a message typed next goes to it.
export async function newChatSessionReady(page) {
  await page.locator('#chat-status', { hasText: 'Connected.' }).waitFor();
  const created = page.waitForResponse(
    (response) => response.request().method() === 'POST' && new URL(response.url()).pathname === '/api/chat/sessions',
  );
  const streamed = page.waitForResponse((response) =>
    /^\/api\/chat\/sessions\/\d+\/stream$/.test(new URL(response.url()).pathname),
  );
  await page.click('#new-session');
  const { sessionId } = await (await created).json();
  assert.equal(new URL((await streamed).url()).pathname, `/api/chat/sessions/${sessionId}/stream`);
  await page.locator('#chat-messages', { hasText: 'No messages yet. Ask your first question below.' }).waitFor();
  await page.locator('#chat-status', { hasText: 'Connected.' }).waitFor();
  return sessionId;
}
