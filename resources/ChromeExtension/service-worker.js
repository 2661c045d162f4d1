// tessaro Clipper: saves the page the user asks for, from the toolbar button, its keyboard command
// or the page's context menu, to tessaro. Only then is the page read, in the page itself
// (read-page.js, with Readability and Turndown beside it), and sent as one native message to
// tessaro's clip receiver, which writes it into tessaro's clip folder. The outcome shows on the
// toolbar button of that tab: a badge, and in its tooltip the receiver's or the browser's error; a
// browser that cannot start the receiver sends the user to the Chrome tile, which installs it.

const HOST_NAME = 'com.tarvin.quorvel.clipper';
const MENU_ID = 'save-to-tessaro';
const DEFAULT_TITLE = 'Save to tessaro';
const LIBRARIES = ['vendor/Readability.js', 'vendor/turndown.js'];
const READER = 'read-page.js';
// The success badge is a short confirmation; an error stays until the next clip or navigation.
const SAVED_BADGE_MS = 4000;
// The browser's own errors when the receiver's manifest is missing from this profile's folder, names
// another extension or a receiver that is not there, or the receiver ends without an answer.
const CONNECTOR_ERRORS = [
  'Specified native messaging host not found.',
  'Access to the specified native messaging host is forbidden.',
  'Failed to start native messaging host.',
  'Native host has exited.',
  'Error when communicating with the native messaging host.',
];

chrome.runtime.onInstalled.addListener(() => {
  // An update keeps the menus of the version before; they are made anew.
  chrome.contextMenus.removeAll(() => {
    chrome.contextMenus.create({ id: MENU_ID, title: 'Save to tessaro', contexts: ['page'] });
  });
});

// The keyboard command is the action's own (_execute_action), so it arrives here too.
chrome.action.onClicked.addListener((tab) => clipTab(tab));

chrome.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId === MENU_ID && tab) clipTab(tab);
});

async function clipTab(tab) {
  const tabId = tab.id;
  await showBadge(tabId, '\u2026', '#5f6368', 'Saving to tessaro\u2026');
  try {
    const page = await readPage(tabId);
    if (!page.content.trim()) throw new Error('This page has no text to save.');
    const reply = await chrome.runtime.sendNativeMessage(HOST_NAME, clipMessage(page));
    if (!reply || reply.success !== true) {
      throw new Error(reply && typeof reply.error === 'string' ? reply.error : 'tessaro gave no answer.');
    }
    await showBadge(tabId, 'OK', '#1e8e3e', 'Saved to tessaro');
    setTimeout(() => clearSavedBadge(tabId), SAVED_BADGE_MS);
  } catch (error) {
    const reason = error && error.message ? error.message : String(error);
    await showBadge(tabId, '!', '#d93025', `tessaro could not save this page: ${shownReason(reason)}`);
  }
}

// A reason the user can act on: the browser's words for a connector it cannot use become where to
// set it up, followed by those words.
function shownReason(reason) {
  if (!CONNECTOR_ERRORS.includes(reason)) return reason;
  return (
    'the connector to tessaro is not set up for this browser profile. In tessaro, click the Chrome tile ' +
    'in Settings \u2192 Sources to set it up; a browser started with its own --user-data-dir needs the ' +
    `connector copied into that folder, as the tile's instructions say. (${reason})`
  );
}

// The page's address, title and text, read where the page lives. Without the libraries (a page
// that refuses them, or a build without them) the reader falls back to the page's own text; a page
// the browser does not let extensions read fails with the browser's reason.
async function readPage(tabId) {
  const target = { tabId };
  try {
    await chrome.scripting.executeScript({ target, files: LIBRARIES });
  } catch {
    // The reader below meets the same refusal and reports it.
  }
  const [frame] = await chrome.scripting.executeScript({ target, files: [READER] });
  if (!frame || !frame.result) throw new Error('The page could not be read.');
  return frame.result;
}

// One clip in the form the clip receiver reads: url, title and content always, the rest optional.
function clipMessage(page) {
  const message = {
    url: page.url,
    title: page.title,
    content: page.content,
    // Whole seconds in UTC: the receiver takes no fractions and would use its own clock instead.
    timestamp: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    metadata: page.metadata,
  };
  if (page.favicon) message.favicon = page.favicon;
  const browser = browserBrand();
  if (browser) {
    message.browser = browser.brand;
    message.browserVersion = browser.version;
  }
  return message;
}

// "Brave" or "Google Chrome" where the browser names itself so, else "Chromium".
function browserBrand() {
  const brands = (navigator.userAgentData && navigator.userAgentData.brands) || [];
  const real = brands.filter(({ brand }) => !/not.?a.?brand/i.test(brand));
  return real.find(({ brand }) => brand !== 'Chromium') || real[0] || null;
}

async function showBadge(tabId, text, color, title) {
  await chrome.action.setBadgeBackgroundColor({ tabId, color });
  await chrome.action.setBadgeText({ tabId, text });
  await chrome.action.setTitle({ tabId, title });
}

async function clearSavedBadge(tabId) {
  try {
    if ((await chrome.action.getBadgeText({ tabId })) !== 'OK') return;
    await chrome.action.setBadgeText({ tabId, text: '' });
    await chrome.action.setTitle({ tabId, title: DEFAULT_TITLE });
  } catch {
    // The tab was closed meanwhile.
  }
}
