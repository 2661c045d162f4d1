// Clipping a page from the browser: the entry card, the confirmation, and the status page that
// reloads itself until the clip is saved.
import assert from 'node:assert/strict';

import { webSuite } from './harness.mjs';

const suite = webSuite();

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

suite.test('Continue, then "Save to tessaro", reach a status page that refreshes itself to "Saved"', async ({
  page,
  origin,
  server,
  fixture,
  logIn,
  screenshot,
}) => {
  await logIn();
  await page.goto(`${origin}/clip`);
  assert.equal(await page.textContent('h2'), 'Add URL');
  await screenshot('clip-entry');

  await page.fill('input[name="url"]', fixture.CLIP_URL);
  await Promise.all([
    page.waitForURL(`${origin}/clip?url=${encodeURIComponent(fixture.CLIP_URL)}`),
    page.click('button:has-text("Continue")'),
  ]);
  assert.equal(await page.textContent('h2'), 'Confirm clip');
  assert.equal(await page.textContent('.clip-url'), fixture.CLIP_URL);
  await screenshot('clip-confirm');

  await Promise.all([
    page.waitForURL(/\/clip\/status\?id=/),
    page.click('button:has-text("Save to tessaro")'),
  ]);
  const id = new URL(page.url()).searchParams.get('id');
  assert.match(id, UUID);
  // The outside page is held, so the job is still waiting or running: the page reloads itself.
  assert.match(await page.textContent('h2'), /^(Queued|Clipping)\u2026$/);
  assert.equal(await page.locator('meta[http-equiv="refresh"]').getAttribute('content'), '2');
  await screenshot('clip-pending');

  // Nothing but the page's own reload brings the new state.
  const reloaded = page.waitForResponse((response) => new URL(response.url()).pathname === '/clip/status', {
    timeout: 10_000,
  });
  await server.openGate('clip-article');
  await reloaded;
  await page.locator('h2', { hasText: /^Saved$/ }).waitFor({ timeout: 10_000 });
  const viewItem = page.locator('a', { hasText: 'View item' });
  assert.match(await viewItem.getAttribute('href'), /^\/item\/[0-9a-f-]{36}$/);
  assert.equal(await page.locator('meta[http-equiv="refresh"]').count(), 0);
  await screenshot('clip-saved');

  // The JSON status of the same job agrees.
  const job = await page.evaluate(async (jobId) => (await fetch(`/api/clip/jobs/${jobId}`)).json(), id);
  assert.equal(job.id, id);
  assert.equal(job.url, fixture.CLIP_URL);
  assert.equal(job.state, 'completed');
  assert.equal(`/item/${job.stableUUID}`, await viewItem.getAttribute('href'));
});

suite.test('a URL holding "<" and a double quote is shown and posted back as typed', async ({
  page,
  origin,
  logIn,
}) => {
  await logIn();
  const typed = 'https://example.test/?q=<b>"x"';
  await page.goto(`${origin}/clip?url=${encodeURIComponent(typed)}`);
  assert.equal(await page.textContent('.clip-url'), typed);
  assert.equal(await page.locator('.clip-url b').count(), 0);
  assert.equal(await page.locator('input[type="hidden"][name="url"]').inputValue(), typed);
});
