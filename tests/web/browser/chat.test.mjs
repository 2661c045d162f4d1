// The chat page in the browser: a new session, a question whose answer grows in the stream and
// ends as rendered Markdown with its citation linked, a reload while it streams, a session made for
// an item, an expired login, a remote image in an answer that the page never requests, and an
// answer the stream ends before its post returns. The fixture's engine gives its answers in order,
// one per streamed message: the tests run in order.
import assert from 'node:assert/strict';

import { newChatSessionReady, webSuite } from './harness.mjs';

const suite = webSuite();

suite.test('"New", then a question: the answer grows, a reload replays it, and it ends linked', async ({
  page,
  origin,
  fixture,
  logIn,
  screenshot,
}) => {
  await logIn();
  await page.goto(`${origin}/chat`);
  const id = await newChatSessionReady(page);
  // The session's own address, which the reload below keeps.
  const sessionPage = `${origin}/chat?sid=${id}`;
  await page.goto(sessionPage);
  await page.locator('#chat-status', { hasText: 'Connected.' }).waitFor();

  await page.fill('#chat-input', 'What is on the reading list?');
  await page.press('#chat-input', 'Enter');
  await page.locator('.chat-msg-user .markdown', { hasText: 'What is on the reading list?' }).waitFor();
  const live = page.locator('.chat-msg-assistant pre.chat-stream');
  await live.filter({ hasText: fixture.CHAT_LIVE_FIRST_PIECE }).waitFor();
  await live.filter({ hasText: "names the summer's" }).waitFor();

  // Reloaded while the answer streams: the session's stream replays what came so far.
  await page.reload();
  await page.locator('.chat-msg-assistant pre.chat-stream', { hasText: "names the summer's" }).waitFor();
  await screenshot('chat-streaming');

  const link = page.locator('.chat-msg-assistant .markdown a', { hasText: '[#1]' });
  await link.waitFor({ timeout: 10_000 });
  assert.equal(await link.getAttribute('href'), `/item/${fixture.READING_LIST_UUID}`);
  assert.equal(await page.locator('.chat-msg-assistant .markdown strong').textContent(), 'books');
  assert.equal(await page.locator('pre.chat-stream').count(), 0);
  assert.equal(await page.isEnabled('#chat-input'), true);
  assert.equal(page.url(), sessionPage);
  await screenshot('chat-answered');
});

suite.test('"/chat?item=<uuid>" makes a session for the item and shows "/chat?sid=<id>" in place', async ({
  page,
  origin,
  fixture,
  logIn,
}) => {
  await logIn();
  await page.goto(`${origin}/chat?item=${fixture.GARDEN_PLAN_UUID}`);
  const entries = await page.evaluate(() => history.length);
  await page.waitForURL(/\/chat\?sid=\d+$/);
  assert.equal(await page.evaluate(() => document.body.className), 'chat-view-chat');
  await page.locator('#chat-messages', { hasText: 'No messages yet.' }).waitFor();
  assert.equal(await page.evaluate(() => history.length), entries);
  const id = new URL(page.url()).searchParams.get('sid');
  await page.locator('.chat-session.active').waitFor();
  const session = await page.evaluate(async (sid) => (await fetch(`/api/chat/sessions/${sid}`)).json(), id);
  assert.equal(session.session.contextType, 'selection');
});

suite.test('a login that is gone sends the page to "/login"', async ({ page, context, origin, problems, logIn }) => {
  await logIn();
  await page.goto(`${origin}/chat`);
  await page.locator('#chat-status', { hasText: 'Connected.' }).waitFor();
  await context.clearCookies();
  problems.expectResourceError('/api/chat/sessions', 401);
  await Promise.all([page.waitForURL(`${origin}/login`), page.click('#new-session')]);
});

suite.test('a remote image in an answer is never requested: it shows as a link to its address', async ({
  page,
  origin,
  fixture,
  problems,
  logIn,
}) => {
  await logIn();
  await page.goto(`${origin}/chat`);
  await newChatSessionReady(page);
  await page.fill('#chat-input', 'Show me a picture.');
  await page.click('#chat-send');
  const link = page.locator('.chat-msg-assistant .markdown a', { hasText: 'x' });
  await link.waitFor({ state: 'attached', timeout: 10_000 });
  assert.equal(await link.getAttribute('href'), fixture.CHAT_REMOTE_IMAGE);
  assert.equal(await page.locator('.chat-msg-assistant .markdown img').count(), 0);
  // Never asked, so not even the policy had to refuse it.
  assert.deepEqual(problems.take(), []);
});

suite.test('an answer the stream ends before its post returns shows "Connected.", not "Streaming…"', async ({
  page,
  origin,
  fixture,
  logIn,
}) => {
  // Marks the moment after the page has handled the post's answer: its handlers of the answer's
  // text are microtasks, which all run before this timer's task.
  await page.addInitScript(() => {
    const send = window.fetch;
    window.fetch = function (...args) {
      const answer = send.apply(this, args);
      if (/\/messages\?stream=1$/.test(String(args[0]))) {
        answer.then((response) => {
          const text = response.text.bind(response);
          response.text = () =>
            text().then((value) => {
              setTimeout(() => {
                window.postHandled = true;
              }, 0);
              return value;
            });
        });
      }
      return answer;
    };
  });
  await logIn();
  await page.goto(`${origin}/chat`);
  await newChatSessionReady(page);

  // The post's answer is held back until the stream has ended the answer.
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route(/\/api\/chat\/sessions\/\d+\/messages\?stream=1$/, async (route) => {
    const response = await route.fetch();
    await held;
    await route.fulfill({ response });
  });
  await page.fill('#chat-input', 'Anything brief?');
  await page.press('#chat-input', 'Enter');
  await page.locator('.chat-msg-assistant .markdown', { hasText: fixture.CHAT_BRIEF_ANSWER }).waitFor();
  await page.locator('#chat-status', { hasText: 'Connected.' }).waitFor();
  assert.equal(await page.isEnabled('#chat-input'), true);

  release();
  await page.waitForFunction(() => window.postHandled === true);
  assert.equal(await page.locator('#chat-status').textContent(), 'Connected.');
  assert.equal(await page.isEnabled('#chat-input'), true);
});
