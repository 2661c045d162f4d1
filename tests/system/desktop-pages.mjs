// The desktop system test's browser part (run-desktop-system-test.sh): headless chromium through
// the browser suite's harness against the running desktop program's own web server, once its
// pipeline is idle. Run with node's test runner; QUORVEL_DESKTOP_ORIGIN and
// QUORVEL_DESKTOP_PASSWORD name the server and its password. The harness fails a test for any
// console error, CSP violation or request outside the server.
import assert from 'node:assert/strict';
import process from 'node:process';

import { webSuite } from '../web/browser/harness.mjs';

const AI_TITLE = 'Field notes kept in the folder';
const AI_TAGS = ['fieldwork', 'archive', 'observation', 'notebook', 'record'];

// The items a content search for the word only the river-walk document holds lists.
async function searchForKingfisher(page, origin) {
  await page.goto(`${origin}/?q=kingfisher&scope=deep`);
  return page.locator('a[href^="/item/"]', { hasText: AI_TITLE });
}

const suite = webSuite({
  origin: process.env.QUORVEL_DESKTOP_ORIGIN,
  password: process.env.QUORVEL_DESKTOP_PASSWORD,
});

suite.test('the timeline lists the folder under today with AI titles, a word finds its document, the item shows its summary and tags', async ({
  page,
  origin,
  logIn,
  screenshot,
}) => {
  await logIn();
  await page.goto(`${origin}/`);
  const titles = page.locator('a[href^="/item/"]', { hasText: AI_TITLE });
  assert.equal(await titles.count(), 5, 'each fixture document is listed with its AI title');
  await screenshot('desktop-timeline');

  const hits = await searchForKingfisher(page, origin);
  assert.equal(await hits.count(), 1, 'the search finds the one document holding the word');
  const href = await hits.first().getAttribute('href');
  await screenshot('desktop-search');

  await page.goto(`${origin}${href}`);
  const body = await page.locator('body').innerText();
  assert.match(body, /The note records observations written down by its author/);
  for (const tag of AI_TAGS) assert.ok(body.includes(tag), `the item page shows the tag ${tag}`);
  await screenshot('desktop-item');
});

// The question names words of one document only (the river walk), so the fake service's embeddings
// rank it first and its answer quotes and cites that document.
const CHAT_QUESTION = 'What did the kingfisher do on the river walk?';

suite.test('a chat question about one document streams an answer whose citation opens that item', async ({
  page,
  origin,
  logIn,
  screenshot,
}) => {
  await logIn();
  const hit = await searchForKingfisher(page, origin);
  assert.equal(await hit.count(), 1, 'the search finds the document the question is about');
  // The item's own page, without the search that led to it.
  const itemHref = (await hit.first().getAttribute('href')).split('?')[0];

  await page.goto(`${origin}/chat`);
  // A first visit makes a session and listens to its stream before the form is used.
  await page.locator('#chat-status', { hasText: 'Connected.' }).waitFor();
  await page.fill('#chat-input', CHAT_QUESTION);
  await page.click('#chat-send');

  const answer = page.locator('.chat-msg-assistant .markdown');
  const citation = answer.locator('a[href^="/item/"]');
  await citation.first().waitFor();
  assert.equal(await citation.count(), 1, 'the answer cites one source');
  assert.match(await answer.innerText(), /kingfisher sat on the willow branch/);
  assert.equal(await citation.first().getAttribute('href'), itemHref, 'the citation links the document asked about');
  assert.ok((await page.locator('.chat-msg-user').innerText()).includes(CHAT_QUESTION), 'the question is shown');
  await screenshot('desktop-chat');

  await citation.first().click();
  await page.waitForURL(`${origin}${itemHref}`);
  const body = await page.locator('body').innerText();
  // The fake's summary names the first words of its document: the river walk's page is open.
  assert.match(body, /It opens with the words observations from the river walk/);
  await screenshot('desktop-chat-citation');
});
