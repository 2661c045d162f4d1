// The desktop system test's clip from chromium (run-desktop-system-test.sh): once the desktop
// program's Chrome tile has staged the extension and written the connector's manifest for a chromium
// that never ran, chromium starts on the default profile of that home with the staged extension
// loaded, and a page saved through the extension's toolbar button ends with the extension's "Saved"
// badge: chromium found the manifest the tile wrote and started the clip receiver it names, which
// wrote the clip for the running program to take in. Run with node's test runner;
// QUORVEL_DESKTOP_EXTENSION names the staged folder, QUORVEL_DESKTOP_PROFILE chromium's folder and
// QUORVEL_DESKTOP_CLIP_PAGE the page to save; HOME and the XDG folders are the new user's.
import assert from 'node:assert/strict';
import process from 'node:process';
import { test } from 'node:test';

import { clipOutcome, launchWithExtension, pressToolbarButton } from '../web/browser/extension-clip.mjs';

test('chromium on the default profile of a new home saves a page through the extension the Chrome tile set up', { timeout: 90_000 }, async () => {
  const staged = process.env.QUORVEL_DESKTOP_EXTENSION;
  const profile = process.env.QUORVEL_DESKTOP_PROFILE;
  const page = process.env.QUORVEL_DESKTOP_CLIP_PAGE;
  assert.ok(staged && profile && page, 'the staged extension, the profile and the page are named');
  const browser = await launchWithExtension(profile, staged, process.env);
  try {
    await browser.page.goto(page);
    await pressToolbarButton(browser);
    assert.deepEqual(await clipOutcome(browser.worker), { badge: 'OK', title: 'Saved to tessaro' });
  } finally {
    await browser.context.close();
  }
});
