// The page of a Markdown original of 1, 4 and 16 MiB in Debian's chromium, against the real web
// server (WebTestServer, the browser suite's, whose fixture holds those notes): for each size, the
// median of three loads of the first contentful paint (the page usable), of the load event (every
// piece arrived and parsed) and of the server's whole answer on its own, with the load's time per
// MiB beside it, which stays flat while the page costs time linear in its size.
//
//   node bench/web-markdown-browser.mjs [BUILD_DIR]      (build/ by default; needs its WebTestServer
//                                                          and the browser suite's node packages)
//
// QUORVEL_WEB_TEST_SERVER names another server program, QUORVEL_CHROMIUM another browser.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';

const build = process.argv[2] ?? 'build';
const program = process.env.QUORVEL_WEB_TEST_SERVER ?? path.join(build, 'tests/web/WebTestServer');
const modules = path.resolve(build, 'tests/web/browser/node_modules/playwright-core/index.mjs');
const { chromium } = await import(modules);
const password = 'browser-suite-password';

const server = spawn(program, ['--password', password], { stdio: ['pipe', 'pipe', 'inherit'] });
const fixture = {};
const port = await new Promise((resolve, reject) => {
  server.once('exit', (code) => reject(new Error(`the server ended (${code})`)));
  createInterface({ input: server.stdout }).on('line', (line) => {
    const [word, name, value] = line.split(' ');
    if (word === 'FIXTURE') fixture[name] = value;
    if (word === 'LISTENING') resolve(Number(name));
  });
});
const origin = `http://127.0.0.1:${port}`;
const browser = await chromium.launch({ executablePath: process.env.QUORVEL_CHROMIUM ?? '/usr/bin/chromium' });
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

try {
  const context = await browser.newContext();
  const login = await context.request.post(`${origin}/api/auth/login`, { data: { password } });
  if (login.status() !== 200) throw new Error(`no session (${login.status()})`);
  console.log('Markdown original in chromium (median of 3 loads)');
  console.log('size     server   first paint     load   load per MiB');
  for (const mebibytes of [1, 4, 16]) {
    const target = `${origin}/original/${fixture[`LARGE_${mebibytes}_ITEM_ID`]}`;
    const served = [];
    const painted = [];
    const loaded = [];
    for (let run = 0; run < 3; run += 1) {
      let started = performance.now();
      const answer = await context.request.get(target);
      await answer.body();
      served.push(performance.now() - started);

      const page = await context.newPage();
      started = performance.now();
      await page.goto(target, { waitUntil: 'commit', timeout: 120_000 });
      await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0, null, {
        timeout: 120_000,
        polling: 10,
      });
      const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime);
      await page.waitForLoadState('load', { timeout: 120_000 });
      loaded.push(performance.now() - started);
      painted.push(paint);
      await page.close();
    }
    const load = median(loaded);
    console.log(
      `${String(mebibytes).padStart(2)} MiB ${median(served).toFixed(0).padStart(7)} ms ${median(painted)
        .toFixed(0)
        .padStart(7)} ms ${load.toFixed(0).padStart(7)} ms ${(load / mebibytes).toFixed(0).padStart(9)} ms`,
    );
  }
} finally {
  await browser.close();
  server.stdin.end();
}
