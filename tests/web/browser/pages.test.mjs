// The timeline page with its detail pane, the item page and the original files, in Chromium.
import assert from 'node:assert/strict';
import net from 'node:net';

import { ACTION_TIMEOUT_MS, webSuite } from './harness.mjs';

const suite = webSuite();

const itemLink = (uuid) => `a.timeline-item-link[data-uuid="${uuid}"]`;

// Fails the test when any page of the context opens a dialog (an alert a note managed to run).
function watchDialogs(context) {
  const dialogs = [];
  context.on('page', (page) => page.on('dialog', (dialog) => dialogs.push(dialog.message())));
  return dialogs;
}

suite.test('at 1280 px a click fills the pane without leaving the page, and the star follows in the list', async ({
  page,
  origin,
  fixture,
  logIn,
  screenshot,
}) => {
  await logIn();
  assert.equal(page.url(), `${origin}/`);
  const header = page.locator('.timeline-wrap > .card .muted');
  assert.equal(await header.nth(0).textContent(), 'Timeline');
  assert.equal(await header.nth(1).textContent(), `Page 1 of 3 \u2022 ${fixture.TIMELINE_TOTAL} items`);
  assert.equal(await page.textContent('#timeline-detail-placeholder'), 'Select an item to view it here.');
  await screenshot('timeline');

  const link = page.locator(itemLink(fixture.JOURNAL_NEWEST_UUID));
  await link.click();
  const pane = page.locator('#timeline-detail');
  await pane.locator('.timeline-detail-title', { hasText: 'Journal entry 249' }).waitFor();
  assert.equal(page.url(), `${origin}/`);
  assert.ok(await link.evaluate((element) => element.classList.contains('active')));
  const sections = await pane.locator('.card > div:first-child').allTextContents();
  assert.deepEqual(sections.slice(1), ['Summary', 'Content']);
  assert.equal(await pane.locator('.markdown strong').first().textContent(), 'short');
  assert.equal(await pane.locator('.markdown h1').textContent(), 'Entry 249');
  await screenshot('timeline-detail');

  // Starring adds the star before the row's source icon; unstarring takes it away again.
  const row = page.locator('.item-row', { has: link });
  assert.equal(await row.locator('span.star').count(), 0);
  await pane.locator('button', { hasText: '\u2606 Star' }).click();
  await pane.locator('button[aria-pressed="true"]', { hasText: '\u2605 Starred' }).waitFor();
  await row.locator('span.star').waitFor();
  assert.ok(
    await row.evaluate((element) => {
      const star = element.querySelector('span.star');
      return star.title === 'Starred' && star.nextElementSibling.classList.contains('source-icon');
    }),
  );
  await pane.locator('button', { hasText: '\u2605 Starred' }).click();
  await pane.locator('button[aria-pressed="false"]', { hasText: '\u2606 Star' }).waitFor();
  await row.locator('span.star').waitFor({ state: 'detached' });

  // Two clicks in a row show the second item only.
  await page.locator(itemLink(fixture.NOTE_UUID)).click();
  await page.locator(itemLink(fixture.PDF_UUID)).click();
  await pane.locator('.timeline-detail-title', { hasText: 'Scanned page' }).waitFor();
  await page.waitForLoadState('networkidle');
  assert.equal(await pane.locator('.timeline-detail-title').textContent(), 'Scanned page');
  assert.equal(await page.locator('a.timeline-item-link.active').count(), 1);
});

suite.test('a Ctrl-click, any click at 800 px, and a lost session leave the timeline', async ({
  page,
  context,
  origin,
  fixture,
  problems,
  logIn,
}) => {
  await logIn();
  const link = page.locator(itemLink(fixture.JOURNAL_NEWEST_UUID));
  const [opened] = await Promise.all([context.waitForEvent('page'), link.click({ modifiers: ['Control'] })]);
  await opened.waitForLoadState();
  assert.match(opened.url(), new RegExp(`/item/${fixture.JOURNAL_NEWEST_UUID}\\?`));
  await opened.close();
  assert.equal(await page.textContent('#timeline-detail-placeholder'), 'Select an item to view it here.');

  await page.setViewportSize({ width: 800, height: 800 });
  assert.equal(await page.locator('#timeline-detail').isVisible(), false);
  await Promise.all([page.waitForURL(/\/item\//), link.click()]);
  assert.equal(new URL(page.url()).pathname, `/item/${fixture.JOURNAL_NEWEST_UUID}`);

  // Back on a wide window with the session gone, a click sends the browser to the login page.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${origin}/`);
  await context.clearCookies();
  problems.expectResourceError(`/api/items/${fixture.NOTE_UUID}`, 401);
  await Promise.all([page.waitForURL(`${origin}/login`), page.locator(itemLink(fixture.NOTE_UUID)).click()]);
});

suite.test('the item page shows its rendered Markdown and copies the raw text', async ({
  page,
  context,
  origin,
  fixture,
  logIn,
  screenshot,
}) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  await logIn();
  await page.goto(`${origin}/item/${fixture.JOURNAL_NEWEST_UUID}?page=2&q=%20entry%20`);
  assert.equal(await page.locator('#markdown').isVisible(), true);
  assert.equal(await page.locator('#raw-markdown').isVisible(), false);
  assert.equal(await page.locator('#markdown h1').textContent(), 'Entry 249');
  assert.equal(await page.locator('#summary-markdown strong').textContent(), 'short');
  assert.equal(
    await page.locator('a.secondary', { hasText: 'Timeline' }).getAttribute('href'),
    '/?page=2&q=entry&scope=full&source=all',
  );
  await screenshot('item-page');

  await page.click('#copy-md');
  await page.locator('#copy-status', { hasText: 'Copied.' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '# Entry 249\n\nSome *notes* of the day.');
  await page.click('#copy-plain');
  await page.locator('#copy-status', { hasText: 'Copied.' }).waitFor();
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^Entry 249\s+Some notes of the day\.$/);

  // The star form toggles and comes back to the page with the timeline state.
  await Promise.all([page.waitForURL(/\/item\//), page.click('button:has-text("\u2606 Star")')]);
  assert.equal(await page.locator('button', { hasText: '\u2605 Starred' }).count(), 1);
  await Promise.all([page.waitForURL(/\/item\//), page.click('button:has-text("\u2605 Starred")')]);
  assert.equal(await page.locator('button', { hasText: '\u2606 Star' }).count(), 1);
});

suite.test('search results carry tag chips that narrow the search', async ({ page, origin, fixture, logIn }) => {
  await logIn();
  await page.fill('input[name="q"]', fixture.SEARCH_WORD);
  await Promise.all([page.waitForURL(/\?/), page.press('input[name="q"]', 'Enter')]);
  const header = page.locator('.timeline-wrap > .card .muted');
  assert.equal(await header.nth(0).textContent(), 'Search');
  assert.equal(await header.nth(1).textContent(), 'Page 1 of 1 \u2022 10 results');
  assert.deepEqual(await page.locator('.item-row').first().locator('xpath=..').locator('a.chip').allTextContents(), [
    'birds',
    'Wetlands',
  ]);
  await Promise.all([page.waitForURL(/tag/), page.locator('a.chip', { hasText: 'birds' }).first().click()]);
  assert.equal(new URL(page.url()).searchParams.get('q'), `${fixture.SEARCH_WORD} tag:"birds"`);
  assert.equal(await page.inputValue('input[name="q"]'), `${fixture.SEARCH_WORD} tag:"birds"`);
  await Promise.all([page.waitForURL(`${origin}/?page=1&scope=full&source=all`), page.click('a:has-text("Clear")')]);
});

suite.test('a hostile title and note stay text: no element, no script link, no dialog', async ({
  page,
  context,
  origin,
  fixture,
  logIn,
}) => {
  const dialogs = watchDialogs(context);
  page.on('dialog', (dialog) => dialogs.push(dialog.message()));
  await logIn();
  const link = page.locator(itemLink(fixture.HOSTILE_UUID));
  assert.equal(await link.textContent(), fixture.HOSTILE_TITLE);
  assert.equal(await page.locator('.timeline-sidebar img').count(), 0);

  await link.click();
  const pane = page.locator('#timeline-detail');
  await pane.locator('.timeline-detail-title').waitFor();
  assert.equal(await pane.locator('.timeline-detail-title').textContent(), fixture.HOSTILE_TITLE);
  assert.equal(await pane.locator('img').count(), 0);
  assert.equal(await pane.locator('.markdown a').count(), 0);
  assert.equal(await pane.locator('.markdown strong').textContent(), 'end');

  await page.goto(`${origin}/item/${fixture.HOSTILE_UUID}`);
  assert.equal(await page.title(), `${fixture.HOSTILE_TITLE} \u2014 tessaro`);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.locator('#markdown a').count(), 0);
  assert.match(await page.locator('#markdown').textContent(), /x/);
  assert.deepEqual(dialogs, []);
});

suite.test('originals: a rendered note, a sandboxed PDF in the viewer, HTML only as a download, no script or style, no escape', async ({
  page,
  context,
  origin,
  fixture,
  problems,
  logIn,
  screenshot,
}) => {
  const apiCalls = [];
  context.on('request', (request) => {
    if (new URL(request.url()).pathname.startsWith('/api/')) apiCalls.push(request.url());
  });
  await logIn();

  await page.goto(`${origin}/original/${fixture.NOTE_ITEM_ID}`);
  assert.equal(await page.title(), 'note.md \u2014 tessaro');
  assert.equal(await page.locator('#markdown').isVisible(), true);
  assert.equal(await page.locator('#markdown h1').textContent(), 'Field note');
  assert.doesNotMatch(await page.locator('body').textContent(), /Front matter title/);
  assert.deepEqual(await page.locator('#markdown a').evaluateAll((links) => links.map((a) => a.href)), [
    'https://example.org/',
  ]);
  await screenshot('original-note');

  // Sandboxed, and still shown by the browser's own viewer, whose own files are the browser's.
  await context.route(
    (url) => url.protocol === 'chrome-extension:' || url.protocol === 'chrome:',
    (route) => route.continue(),
  );
  const pdf = await page.goto(`${origin}/original/${fixture.PDF_ITEM_ID}`);
  const pdfHeaders = await pdf.allHeaders();
  assert.equal(pdfHeaders['content-type'], 'application/pdf');
  assert.equal(pdfHeaders['content-security-policy'], "sandbox; frame-ancestors 'none'");
  await page.waitForFunction(() => document.querySelector('embed[type="application/pdf"]') !== null, null, {
    timeout: ACTION_TIMEOUT_MS,
  }).catch(() => {});
  const viewer = page.frames().find((frame) => frame.url().startsWith('chrome-extension://'));
  assert.ok(viewer, `the PDF viewer shows the file: ${page.frames().map((frame) => frame.url()).join(', ')}`);
  await viewer.waitForLoadState();
  await screenshot('original-pdf');

  // The HTML file never renders on the interface's origin: it comes as a download.
  await page.goto(`${origin}/`);
  apiCalls.length = 0;
  const downloading = page.waitForEvent('download');
  await page.evaluate((target) => {
    window.location.href = target;
  }, `/original/${fixture.HTML_ITEM_ID}`);
  const download = await downloading;
  assert.equal(download.suggestedFilename(), 'page.html');
  assert.equal(new URL(page.url()).pathname, '/');
  const headers = (await context.request.get(`${origin}/original/${fixture.HTML_ITEM_ID}`)).headers();
  assert.equal(headers['content-security-policy'], "sandbox; frame-ancestors 'none'");
  assert.equal(headers['x-content-type-options'], 'nosniff');
  assert.match(headers['content-disposition'], /^attachment; filename="page\.html"/);
  assert.notEqual(await page.title(), 'script ran');
  assert.deepEqual(apiCalls, []);

  // A script or a stylesheet of the folder that a page of the interface names (as an injection
  // anywhere could) is neither run nor applied on the interface's origin.
  const named = await page.evaluate(
    async ([script, style]) => {
      const loaded = (element) =>
        new Promise((resolve) => {
          element.onload = () => resolve('loaded');
          element.onerror = () => resolve('refused');
          document.head.appendChild(element);
        });
      const scriptElement = document.createElement('script');
      scriptElement.src = script;
      const styleElement = document.createElement('link');
      styleElement.rel = 'stylesheet';
      styleElement.href = style;
      return {
        script: await loaded(scriptElement),
        style: await loaded(styleElement),
        ran: window.originalRan === true,
        background: getComputedStyle(document.body).backgroundColor,
      };
    },
    [`/original/${fixture.SCRIPT_ITEM_ID}`, `/original/${fixture.STYLE_ITEM_ID}`],
  );
  assert.equal(named.script, 'refused');
  assert.equal(named.style, 'refused');
  assert.equal(named.ran, false);
  assert.notEqual(named.background, 'rgb(1, 2, 3)');
  const refusals = problems.take();
  assert.equal(refusals.length, 2, refusals.join('\n'));
  for (const line of refusals) assert.match(line, /MIME type \('application\/octet-stream'\)/);

  // A link out of the folder is refused, with the status that says so.
  problems.expectResourceError(`/original/${fixture.ESCAPE_ITEM_ID}`, 403);
  const refused = await page.goto(`${origin}/original/${fixture.ESCAPE_ITEM_ID}`);
  assert.equal(refused.status(), 403);
  assert.match(await page.locator('body').textContent(), /Forbidden[\s\S]*File path is outside the source root\./);
});

suite.test('a note\'s image on another address of this machine is asked by no page: it is a link to it', async ({
  page,
  origin,
  fixture,
  problems,
  logIn,
}) => {
  // A listener where the note's image points, counting whoever connects.
  const beacon = new URL(fixture.BEACON_URL);
  let connections = 0;
  const listener = net.createServer((socket) => {
    connections += 1;
    socket.destroy();
  });
  await new Promise((resolve, reject) => {
    listener.once('error', reject);
    listener.listen(Number(beacon.port), beacon.hostname, resolve);
  });
  try {
    await logIn();
    const policies = [];
    page.on('response', (response) => {
      const type = response.headers()['content-type'] ?? '';
      if (type.startsWith('text/html')) policies.push(response.headers()['content-security-policy']);
    });
    const beaconLink = (scope) => page.locator(`${scope} a[href="${fixture.BEACON_URL}"]`, { hasText: 'beacon' });

    await page.goto(`${origin}/`);
    await page.locator(itemLink(fixture.BEACON_UUID)).click();
    await beaconLink('#timeline-detail').waitFor();
    await page.goto(`${origin}/item/${fixture.BEACON_UUID}`);
    await beaconLink('#markdown').waitFor();
    await page.goto(`${origin}/original/${fixture.BEACON_ITEM_ID}`);
    await beaconLink('#markdown').waitFor();
    assert.equal(await page.locator('img').count(), 0);

    assert.ok(policies.length >= 3, policies.join('\n'));
    for (const policy of policies) assert.match(policy, /(^|; )img-src 'self' data:(;|$)/);
    assert.equal(connections, 0, 'no page asked the note\'s image');
    assert.deepEqual(problems.take(), []);
  } finally {
    await new Promise((resolve) => listener.close(resolve));
  }
});

suite.test('a 16 MiB Markdown original is rendered by the server in pieces the browser lays out as shown', async ({
  page,
  origin,
  fixture,
  logIn,
}) => {
  await logIn();
  const answered = await page.goto(`${origin}/original/${fixture.LARGE_16_ITEM_ID}`, { waitUntil: 'commit' });
  assert.equal(answered.status(), 200);
  // The first section shows while the rest of the page is still arriving.
  await page.locator('#markdown h1', { hasText: /^Section 1$/ }).waitFor();
  await page.waitForLoadState('load', { timeout: 60_000 });
  const facts = await page.evaluate(() => {
    const pieces = document.querySelectorAll('#markdown > .markdown-piece');
    return {
      pieces: pieces.length,
      visibility: getComputedStyle(pieces[0]).contentVisibility,
      scripts: document.scripts.length,
      tables: document.querySelectorAll('#markdown table').length,
      lastHeading: [...document.querySelectorAll('#markdown h1')].pop()?.textContent,
    };
  });
  assert.ok(facts.pieces >= 64, `${facts.pieces} pieces`);
  assert.equal(facts.visibility, 'auto');
  assert.equal(facts.scripts, 0);
  assert.ok(facts.tables > 50_000, `${facts.tables} tables`);
  // The end of the note is reached and shown.
  const last = page.locator('#markdown h1').last();
  await last.scrollIntoViewIfNeeded();
  assert.equal(await last.isVisible(), true);
  assert.equal(await last.textContent(), facts.lastHeading);
});
