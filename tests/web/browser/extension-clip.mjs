// Chromium with the staged Chromium extension loaded, its toolbar button pressed and the clip's end
// read from the button, for the tests that save a page through the extension (extension.test.mjs,
// and the desktop system test's tests/system/desktop-extension-clip.mjs).
//
// Each launch is a chromium of its own: an extension loads only at the browser's start, into a
// profile of its own. The new headless mode (chromium's only one since 132) runs extensions;
// --enable-unsafe-extension-debugging opens the protocol's Extensions domain over playwright's pipe.
import assert from 'node:assert/strict';
import process from 'node:process';

import { CHROMIUM_ARGS, chromium } from './harness.mjs';

export const WAIT_MS = 30_000;

// Asks the condition every 100 ms until it gives a value; fails with what it waited for (a text, or
// a function giving one) after WAIT_MS.
export async function waitUntil(condition, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Chromium on the profile folder with the staged extension, and nothing else, loaded, its processes
// in the environment given (the user's HOME and XDG folders, which the clip receiver it starts
// inherits).
export async function launchWithExtension(profile, staged, env) {
  const runsAsRoot = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QUORVEL_CHROMIUM || 'chromium',
    headless: true,
    // Chromium refuses its sandbox to root (CI); anyone else keeps it.
    chromiumSandbox: !runsAsRoot,
    env,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: [
      ...CHROMIUM_ARGS,
      `--disable-extensions-except=${staged}`,
      `--load-extension=${staged}`,
      '--enable-unsafe-extension-debugging',
    ],
  });
  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: WAIT_MS }));
  const extensionId = new URL(worker.url()).host;
  // A press before the worker's script has added its listener would go unheard.
  await waitUntil(() => worker.evaluate(() => chrome.action.onClicked.hasListeners()), 'the extension listens');
  // The profile's first tab is the only one, so it is the tab the extension reports on.
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  return { context, worker, extensionId, page };
}

// The toolbar button, pressed on the page's tab.
export async function pressToolbarButton({ context, extensionId, page }) {
  const session = await context.browser().newBrowserCDPSession();
  const { targetInfos } = await session.send('Target.getTargets', { filter: [{ type: 'tab' }] });
  const tab = targetInfos.find((info) => info.url === page.url());
  assert.ok(tab, `the page's tab is among ${JSON.stringify(targetInfos)}`);
  await session.send('Extensions.triggerAction', { id: extensionId, targetId: tab.targetId });
  await session.detach();
}

// The badge and tooltip of the page's tab once the clip has ended ("OK" or "!").
export async function clipOutcome(worker) {
  let last = null;
  return waitUntil(async () => {
    last = await worker.evaluate(async () => {
      const [tab] = await chrome.tabs.query({});
      return {
        badge: await chrome.action.getBadgeText({ tabId: tab.id }),
        title: await chrome.action.getTitle({ tabId: tab.id }),
      };
    });
    return last.badge === 'OK' || last.badge === '!' ? last : null;
  }, () => `the clip ended (last seen: ${JSON.stringify(last)})`);
}
