// The Chromium clipper from end to end, as a user gets it: the program's own install flow
// (ExtensionClipProgram install) stages the extension and writes the host manifest into a fresh
// chromium user-data folder; chromium starts with the staged folder loaded, a page served here on
// 127.0.0.1 is saved through the extension's toolbar action (triggered over the DevTools protocol,
// as a click would), chromium starts the clip receiver named by the manifest, the clip file
// appears, and the program's clip watcher (ExtensionClipProgram watch) makes an item of it. Without
// the host manifest the extension shows the browser's "not found" error instead.
//
// Each test launches a chromium of its own (extension-clip.mjs).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

import { WAIT_MS, clipOutcome, launchWithExtension, pressToolbarButton } from './extension-clip.mjs';

const TEST_TIMEOUT_MS = 120_000;
const HOST_NAME = 'com.tarvin.quorvel.clipper';
// The browser's "not found" error as the clipper shows it: with where to set the connector up.
const NOT_FOUND =
  'tessaro could not save this page: the connector to tessaro is not set up for this browser profile. In ' +
  'tessaro, click the Chrome tile in Settings \u2192 Sources to set it up; a browser started with its own ' +
  "--user-data-dir needs the connector copied into that folder, as the tile's instructions say. " +
  '(Specified native messaging host not found.)';

const program = process.env.QUORVEL_EXTENSION_CLIP_PROGRAM;
const programFolder = process.env.QUORVEL_PROGRAM_DIR;

// The article a user would save: a heading, paragraphs with emphasis, and a sidebar and a footer
// that are not the article.
const ARTICLE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>The Patient Heron</title>
<link rel="icon" href="/heron.ico"></head>
<body>
<nav class="menu"><a href="/">Home</a> <a href="/birds">Birds</a></nav>
<article>
<h1>The Patient Heron</h1>
${Array.from(
  { length: 6 },
  (_, i) =>
    `<p>Paragraph ${i + 1}: the grey heron stands at the edge of the marsh for an hour at a time, ` +
    'watching the shallow water for a fish, a frog or a vole, and strikes faster than the eye follows. ' +
    '<strong>Stillness is its whole method.</strong></p>',
).join('\n')}
<h2>Where it hunts</h2>
<p>Reed beds, slow rivers and the margins of lakes, wherever the water stays shallow and clear.</p>
</article>
<aside class="sidebar">Sign up for the birdwatchers' newsletter</aside>
<footer class="footer">Copyright the marsh society</footer>
</body></html>`;

// A child process whose lines of output are waited for: "STAGED …", "READY", "ITEM …".
class LineProcess {
  constructor(args, env) {
    this.child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(signal ?? code)));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const waiter of [...this.waiters]) waiter(line);
    });
  }

  waitForLine(pattern, timeoutMs = WAIT_MS) {
    const seen = this.lines.find((line) => pattern.test(line));
    if (seen) return Promise.resolve(pattern.exec(seen));
    return new Promise((resolve, reject) => {
      const finish = (error, match) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== waiter);
        if (error) reject(error);
        else resolve(match);
      };
      const waiter = (line) => {
        const match = pattern.exec(line);
        if (match) finish(null, match);
      };
      const timer = setTimeout(
        () => finish(new Error(`no line ${pattern} within ${timeoutMs} ms; got:\n${this.lines.join('\n')}`)),
        timeoutMs,
      );
      this.waiters.push(waiter);
      this.exited.then((status) =>
        finish(new Error(`the program ended (${status}) before printing ${pattern}:\n${this.lines.join('\n')}`)),
      );
    });
  }

  async close() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }
}

// A user's folders of their own: home, data (the database, the staged extension, the clip folder)
// and configuration (the settings, chromium's profile and its host manifests).
function userFolders(root, name) {
  const folders = {
    home: path.join(root, name, 'home'),
    data: path.join(root, name, 'data'),
    config: path.join(root, name, 'config'),
  };
  for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true });
  // The fresh profile chromium will use, in its own folder, where the install flow writes the manifest.
  mkdirSync(path.join(folders.config, 'chromium'));
  folders.env = {
    ...process.env,
    HOME: folders.home,
    XDG_DATA_HOME: folders.data,
    XDG_CONFIG_HOME: folders.config,
  };
  delete folders.env.QUORVEL_DB_PATH;
  folders.clips = path.join(folders.data, 'group.ch.halvenor.Quorvel', 'WebClips');
  folders.hostManifest = path.join(folders.config, 'chromium', 'NativeMessagingHosts', `${HOST_NAME}.json`);
  return folders;
}

async function installThroughTheProgram(folders) {
  const installer = new LineProcess(['install', programFolder], folders.env);
  const [, staged] = await installer.waitForLine(/^STAGED (.+)$/);
  assert.equal(await installer.exited, 0, `the install flow ran to its end:\n${installer.lines.join('\n')}`);
  assert.deepEqual(
    installer.lines.filter((line) => line.startsWith('ALERT ')),
    ['ALERT Install Browser Connector'],
  );
  return staged;
}

// Chromium on the folders' profile with the staged extension, and nothing else, loaded.
function launchOnFolders(folders, staged) {
  return launchWithExtension(path.join(folders.config, 'chromium'), staged, folders.env);
}

function clipFiles(folders) {
  try {
    return readdirSync(folders.clips).filter((name) => name.endsWith('.json'));
  } catch {
    return [];
  }
}

let root;
let server;
let origin;

before(async () => {
  assert.ok(program, 'QUORVEL_EXTENSION_CLIP_PROGRAM names the ExtensionClipProgram program');
  assert.ok(programFolder, 'QUORVEL_PROGRAM_DIR names the folder the clip receiver is shipped in');
  root = mkdtempSync(path.join(os.tmpdir(), 'quorvel-extension-'));
  server = http.createServer((request, response) => {
    if (request.url !== '/heron') {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(ARTICLE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});

after(async () => {
  await new Promise((resolve) => server?.close(resolve));
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a page saved from chromium through the staged extension becomes an item', { timeout: TEST_TIMEOUT_MS }, async () => {
  const folders = userFolders(root, 'installed');
  const staged = await installThroughTheProgram(folders);
  assert.equal(staged, path.join(folders.data, 'tessaro', 'ChromeExtension'));
  const manifest = JSON.parse(readFileSync(folders.hostManifest, 'utf8'));
  assert.equal(manifest.name, HOST_NAME);
  assert.equal(manifest.type, 'stdio');
  assert.equal(manifest.path, path.join(programFolder, '../libexec/quorvel/QuorvelClipperHost'));

  const browser = await launchOnFolders(folders, staged);
  try {
    // The manifest's "key" gives the extension the id the program allows, wherever it is loaded from.
    assert.deepEqual(manifest.allowed_origins, [`chrome-extension://${browser.extensionId}/`]);
    await browser.page.goto(`${origin}/heron`);
    assert.deepEqual(clipFiles(folders), []);
    await pressToolbarButton(browser);
    assert.deepEqual(await clipOutcome(browser.worker), { badge: 'OK', title: 'Saved to tessaro' });
  } finally {
    await browser.context.close();
  }

  // The receiver chromium started wrote one clip file, readable by its user only.
  const files = clipFiles(folders);
  assert.equal(files.length, 1, `one clip file in ${folders.clips}`);
  const file = path.join(folders.clips, files[0]);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  const clip = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(clip.url, `${origin}/heron`);
  assert.equal(clip.title, 'The Patient Heron');
  assert.equal(clip.favicon, `${origin}/heron.ico`);
  assert.equal(clip.browser, 'Chromium');
  assert.match(clip.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(clip.metadata.extraction, 'readability');
  // The article as Markdown, without what surrounds it.
  assert.match(clip.content, /grey heron stands at the edge of the marsh/);
  assert.match(clip.content, /\*\*Stillness is its whole method\.\*\*/);
  assert.match(clip.content, /^## Where it hunts$/m);
  assert.doesNotMatch(clip.content, /newsletter|Copyright the marsh society/);

  // The program's clip watcher takes it in.
  const watcher = new LineProcess(['watch'], folders.env);
  try {
    await watcher.waitForLine(/^READY$/, 60_000);
    watcher.child.stdin.write('ITEM Stillness is its whole method\n');
    const [, found] = await watcher.waitForLine(/^(?:NO )?ITEM (.*)$/, 40_000);
    const item = JSON.parse(found);
    assert.equal(item.title, 'The Patient Heron');
    assert.equal(item.url, `${origin}/heron`);
    assert.match(item.content, /grey heron stands at the edge of the marsh/);
  } finally {
    assert.equal(await watcher.close(), 0);
  }
});

test('without the host manifest the extension shows the browser\'s "not found" error and the Chrome tile', { timeout: TEST_TIMEOUT_MS }, async () => {
  const installed = userFolders(root, 'staged-only');
  const staged = await installThroughTheProgram(installed);
  // Another user's profile and clip folder, where nothing wrote a host manifest.
  const bare = userFolders(root, 'bare');
  const browser = await launchOnFolders(bare, staged);
  try {
    await browser.page.goto(`${origin}/heron`);
    await pressToolbarButton(browser);
    assert.deepEqual(await clipOutcome(browser.worker), { badge: '!', title: NOT_FOUND });
  } finally {
    await browser.context.close();
  }
  assert.deepEqual(clipFiles(bare), []);
  assert.deepEqual(clipFiles(installed), []);
});
