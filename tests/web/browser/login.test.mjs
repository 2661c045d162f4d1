// The form login, a wrong password and logging out, in Chromium.
import assert from 'node:assert/strict';

import { PASSWORD, webSuite } from './harness.mjs';

const suite = webSuite();

// Named for the listener's port: a browser sends a cookie of 127.0.0.1 to every port of it.
const sessionCookie = (origin) =>
  new RegExp(`^tessaro_session_${new URL(origin).port}=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Lax; Max-Age=1209600$`);
const sessionCookieName = (origin) => `tessaro_session_${new URL(origin).port}`;

// The status of a request the page's own script makes, as the pages' scripts make them.
function fetchStatus(page, path) {
  return page.evaluate(async (target) => (await fetch(target, { credentials: 'same-origin' })).status, path);
}

suite.test('the form login lands on "/" with a session cookie scripts cannot read', async ({
  page,
  context,
  origin,
  logIn,
  screenshot,
}) => {
  await page.goto(`${origin}/login`);
  assert.equal(await page.textContent('div.err'), '');
  await screenshot('login-page');

  // The field's surrounding white space is not part of the password.
  const posted = await logIn(`  ${PASSWORD} `);
  assert.equal(posted.status(), 302);
  assert.equal(await posted.headerValue('location'), '/');
  const setCookie = await posted.headerValue('set-cookie');
  const token = sessionCookie(origin).exec(setCookie ?? '')?.[1];
  assert.ok(token, `a session cookie: ${setCookie}`);
  assert.equal(page.url(), `${origin}/`);

  const cookies = await context.cookies(origin);
  assert.deepEqual(
    cookies.map(({ name, value, httpOnly, sameSite, path }) => ({ name, value, httpOnly, sameSite, path })),
    [{ name: sessionCookieName(origin), value: token, httpOnly: true, sameSite: 'Lax', path: '/' }],
  );
  assert.doesNotMatch(await page.evaluate(() => document.cookie), /tessaro_session/);
  assert.equal(await fetchStatus(page, '/api/auth/check'), 200);
});

suite.test('a wrong password shows "Login failed." and gives no cookie', async ({
  page,
  context,
  origin,
  logIn,
  screenshot,
}) => {
  const posted = await logIn(`${PASSWORD}x`);
  assert.equal(posted.status(), 302);
  assert.equal(await posted.headerValue('location'), '/login?error=1');
  assert.equal(await posted.headerValue('set-cookie'), null);
  assert.equal(page.url(), `${origin}/login?error=1`);
  assert.equal(await page.textContent('div.err'), 'Login failed.');
  assert.deepEqual(await context.cookies(origin), []);
  await screenshot('login-failed');
});

suite.test('"Log out" lands on "/login" and the session it ended is refused', async ({
  page,
  context,
  origin,
  problems,
  logIn,
}) => {
  await logIn();
  const [session] = await context.cookies(origin);
  assert.equal(session?.name, sessionCookieName(origin));
  await page.goto(`${origin}/clip`);
  await Promise.all([page.waitForURL(`${origin}/login`), page.click('button:has-text("Log out")')]);
  assert.deepEqual(await context.cookies(origin), []);

  // Refused without a cookie, and with the old one put back: the session ended on the server.
  problems.expectResourceError('/api/auth/check', 401);
  assert.equal(await fetchStatus(page, '/api/auth/check'), 401);
  await context.addCookies([session]);
  problems.expectResourceError('/api/auth/check', 401);
  assert.equal(await fetchStatus(page, '/api/auth/check'), 401);
});
