// The Chromium clipper's service worker run in a node context with a stand-in of the browser's
// extension interface: a clip the browser cannot hand to the receiver, or that the receiver refuses,
// ends with the toolbar button's error badge and a tooltip the user can act on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
const workerSource = readFileSync(path.join(here, '../../resources/ChromeExtension/service-worker.js'), 'utf8');

// The worker with a browser whose native messaging answers as answerClip does; returns what the
// worker showed on the tab's button.
function workerWith(answerClip) {
  const shown = { badges: [], titles: [] };
  const listeners = { addListener() {} };
  const chrome = {
    runtime: { onInstalled: listeners, sendNativeMessage: async (host, message) => answerClip(host, message) },
    action: {
      onClicked: listeners,
      setBadgeBackgroundColor: async () => {},
      setBadgeText: async ({ text }) => shown.badges.push(text),
      setTitle: async ({ title }) => shown.titles.push(title),
      getBadgeText: async () => shown.badges.at(-1),
    },
    contextMenus: { onClicked: listeners, removeAll() {}, create() {} },
    scripting: {
      executeScript: async ({ files }) =>
        files.includes('read-page.js')
          ? [{ result: { url: 'http://127.0.0.1/a', title: 'A', content: 'Some text', metadata: {} } }]
          : [],
    },
  };
  const context = vm.createContext({ chrome, navigator: {}, setTimeout: () => 0, console });
  vm.runInContext(workerSource, context);
  return { clip: () => context.clipTab({ id: 7 }), shown };
}

const rejecting = (message) => async () => {
  throw new Error(message);
};

test('a connector the browser cannot use sends the user to the Chrome tile, with the browser\'s words', async () => {
  for (const message of [
    'Specified native messaging host not found.',
    'Access to the specified native messaging host is forbidden.',
    'Failed to start native messaging host.',
    'Native host has exited.',
    'Error when communicating with the native messaging host.',
  ]) {
    const worker = workerWith(rejecting(message));
    await worker.clip();
    assert.equal(worker.shown.badges.at(-1), '!', message);
    const title = worker.shown.titles.at(-1);
    assert.ok(title.startsWith('tessaro could not save this page: the connector to tessaro is not set up for this browser profile. '), title);
    assert.match(title, /click the Chrome tile in Settings \u2192 Sources/);
    assert.match(title, /--user-data-dir/);
    assert.ok(title.endsWith(`(${message})`), title);
  }
});

test('the receiver\'s own refusal and the browser\'s other errors are shown as they are', async () => {
  const cases = [
    [async () => ({ success: false, error: 'The clip folder cannot be written.' }), 'The clip folder cannot be written.'],
    [async () => undefined, 'tessaro gave no answer.'],
    [rejecting('Cannot access contents of the page.'), 'Cannot access contents of the page.'],
  ];
  for (const [answer, reason] of cases) {
    const worker = workerWith(answer);
    await worker.clip();
    assert.equal(worker.shown.badges.at(-1), '!', reason);
    assert.equal(worker.shown.titles.at(-1), `tessaro could not save this page: ${reason}`);
  }
  const saved = workerWith(async (host, message) => {
    assert.equal(host, 'com.tarvin.quorvel.clipper');
    assert.equal(message.content, 'Some text');
    return { success: true };
  });
  await saved.clip();
  assert.deepEqual(saved.shown.titles, ['Saving to tessaro\u2026', 'Saved to tessaro']);
});
