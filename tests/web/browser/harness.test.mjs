// The harness itself: what it must fail a test for reaches it from this chromium, so a quiet run
// means quiet pages and not a deaf listener.
import assert from 'node:assert/strict';

import { webSuite } from './harness.mjs';

const suite = webSuite();

suite.test('a CSP violation, a page error, a console error and an outside request are all reported', async ({
  page,
  origin,
  problems,
}) => {
  await page.goto(`${origin}/login`);
  assert.deepEqual(problems.take(), []);

  const violation = page.waitForEvent('console', (message) =>
    /^securitypolicyviolation:/.test(message.text()),
  );
  const pageError = page.waitForEvent('pageerror');
  const consoleError = page.waitForEvent('console', (message) => message.text() === 'written by the page');
  const imageRefused = page.waitForEvent('console', (message) =>
    /^securitypolicyviolation: img-src/.test(message.text()),
  );
  await page.evaluate(() => {
    // A script without the page's nonce.
    const script = document.createElement('script');
    script.textContent = 'window.ranWithoutNonce = true;';
    document.body.append(script);
    // An error the page's own code throws, and one it writes to its console.
    setTimeout(() => {
      throw new Error('thrown by the page');
    });
    console.error('written by the page');
    // An image from anywhere but the server, which the policy refuses.
    new Image().src = 'http://192.0.2.1/pixel.png';
  });
  await Promise.all([violation, pageError, consoleError, imageRefused]);
  assert.equal(await page.evaluate(() => window.ranWithoutNonce), undefined);
  // A navigation, which no policy of the page holds back, to anywhere but the server.
  const outside = page.waitForEvent('requestfailed', (request) => request.url().startsWith('http://192.0.2.1/'));
  await page.evaluate(() => {
    window.location.href = 'http://192.0.2.1/page';
  });
  await outside;

  const reported = problems.take();
  const has = (pattern) => reported.some((line) => pattern.test(line));
  assert.ok(has(/^CSP violation: securitypolicyviolation: script-src/), reported.join('\n'));
  assert.ok(has(/^CSP violation: securitypolicyviolation: img-src blocked http:\/\/192\.0\.2\.1\/pixel\.png/),
    reported.join('\n'));
  assert.ok(has(/^page error: thrown by the page$/), reported.join('\n'));
  assert.ok(has(/^console error: written by the page/), reported.join('\n'));
  assert.ok(has(/^blocked request outside the server: http:\/\/192\.0\.2\.1\/page$/), reported.join('\n'));
  assert.ok(!has(/^blocked request outside the server: http:\/\/192\.0\.2\.1\/pixel\.png$/), reported.join('\n'));
});
