// The desktop system test's browser check of a URL clip (run-desktop-system-test.sh): once the clip
// sent to the clip endpoint is processed, headless chromium through the browser suite's harness
// finds it on the timeline page with its AI title and opens its item page. Run with node's test
// runner; QUORVEL_DESKTOP_ORIGIN and QUORVEL_DESKTOP_PASSWORD name the server and its password,
// QUORVEL_DESKTOP_CLIP_ITEM the clipped item's stable UUID and QUORVEL_DESKTOP_CLIP_URL its URL.
import assert from 'node:assert/strict';
import process from 'node:process';

import { webSuite } from '../web/browser/harness.mjs';

const AI_TITLE = 'Field notes kept in the folder';

const suite = webSuite({
  origin: process.env.QUORVEL_DESKTOP_ORIGIN,
  password: process.env.QUORVEL_DESKTOP_PASSWORD,
});

suite.test('the clipped page is listed on the timeline with its AI title and its item shows its summary', async ({
  page,
  origin,
  logIn,
  screenshot,
}) => {
  const uuid = process.env.QUORVEL_DESKTOP_CLIP_ITEM;
  assert.ok(uuid, 'the clipped item is named');
  await logIn();
  await page.goto(`${origin}/`);
  const link = page.locator(`a[href^="/item/${uuid}"]`);
  assert.equal(await link.count(), 1, 'the timeline lists the clipped item once');
  assert.ok((await link.innerText()).includes(AI_TITLE), 'the clipped item shows its AI title');
  const href = await link.getAttribute('href');
  await screenshot('desktop-clip-timeline');

  await page.goto(`${origin}${href}`);
  await screenshot('desktop-clip-item');
  const body = await page.locator('body').innerText();
  assert.match(body, /The note records observations written down by its author/);
  const original = page.locator('a', { hasText: 'Open original' });
  assert.equal(
    await original.getAttribute('href'),
    process.env.QUORVEL_DESKTOP_CLIP_URL,
    'the item opens the clipped page',
  );
});
