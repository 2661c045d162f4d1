// The interface reached at a name that is not localhost, as a browser elsewhere on the network
// reaches it (chromium resolves the name to 127.0.0.1): there the origin is not trustworthy, so
// chromium tells no Sec-Fetch-Site and the pages' own form posts carry only their origin. The
// forms and scripts work all the same (star, unstar, a chat message, log out), while a form that a
// page of another origin posts, the same host on another port too, is still refused with 403.
import assert from 'node:assert/strict';

import { newChatSessionReady, webSuite } from './harness.mjs';

const HOST_NAME = 'tessaro-lan.test';
const suite = webSuite(null, { hostName: HOST_NAME });

// The page another origin serves (the harness lets no request leave for it): a form to the server.
async function servePageElsewhere(page, elsewhere, action) {
  await page.route(`${elsewhere}/**`, (route) =>
    route.fulfill({
      contentType: 'text/html',
      body: `<!doctype html><form method="POST" action="${action}"><button type="submit">Send</button></form>`,
    }),
  );
  await page.goto(`${elsewhere}/`);
}

suite.test('at a host name the item page stars and unstars, the chat answers, and "Log out" logs out', async ({
  page,
  context,
  origin,
  fixture,
  logIn,
}) => {
  assert.equal(new URL(origin).hostname, HOST_NAME);
  const posted = await logIn();
  assert.equal(posted.status(), 302);
  assert.equal(page.url(), `${origin}/`);

  await page.goto(`${origin}/item/${fixture.JOURNAL_NEWEST_UUID}`);
  const starPosts = [];
  page.on('response', (response) => {
    if (response.request().method() === 'POST') starPosts.push(response.status());
  });
  await Promise.all([page.waitForURL(/\/item\//), page.click('button:has-text("\u2606 Star")')]);
  assert.equal(await page.locator('button', { hasText: '\u2605 Starred' }).count(), 1);
  await Promise.all([page.waitForURL(/\/item\//), page.click('button:has-text("\u2605 Starred")')]);
  assert.equal(await page.locator('button', { hasText: '\u2606 Star' }).count(), 1);
  assert.deepEqual(starPosts, [302, 302]);

  await page.goto(`${origin}/chat`);
  await newChatSessionReady(page);
  await page.fill('#chat-input', 'What is on the reading list?');
  await page.press('#chat-input', 'Enter');
  await page.locator('.chat-msg-assistant .markdown a', { hasText: '[#1]' }).waitFor({ timeout: 10_000 });

  await Promise.all([page.waitForURL(`${origin}/login`), page.click('button:has-text("Log out")')]);
  assert.deepEqual(await context.cookies(origin), []);
});

suite.test('at a host name a form posted from another origin is refused and changes nothing', async ({
  page,
  context,
  origin,
  fixture,
  problems,
  logIn,
}) => {
  await logIn();
  const [session] = await context.cookies(origin);
  const port = new URL(origin).port;
  const star = `${origin}/item/${fixture.JOURNAL_NEWEST_UUID}/star?starred=1`;

  // The same host on another port is another origin but the same site: the session cookie goes
  // along, and the origin gives the post away.
  await servePageElsewhere(page, `http://${HOST_NAME}:${Number(port) === 1 ? 2 : 1}`, star);
  problems.expectResourceError(`/item/${fixture.JOURNAL_NEWEST_UUID}/star`, 403);
  const refusedStar = page.waitForResponse((response) => response.url() === star);
  await page.click('button');
  assert.equal((await refusedStar).status(), 403);

  // Another site's logout form: refused before any session is looked at.
  await servePageElsewhere(page, 'http://elsewhere.test', `${origin}/logout`);
  problems.expectResourceError('/logout', 403);
  const refusedLogout = page.waitForResponse((response) => response.url() === `${origin}/logout`);
  await page.click('button');
  assert.equal((await refusedLogout).status(), 403);

  // Neither changed anything: the session stands and the item is not starred.
  assert.deepEqual(
    (await context.cookies(origin)).map((cookie) => cookie.value),
    [session.value],
  );
  await page.goto(`${origin}/item/${fixture.JOURNAL_NEWEST_UUID}`);
  assert.equal(await page.locator('button', { hasText: '\u2606 Star' }).count(), 1);
});
