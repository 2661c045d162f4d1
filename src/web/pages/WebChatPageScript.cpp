/*
 * Holds the chat page's browser script and hands it out as text. On start the script loads the
 * session list, then opens the session the page names, a new session for the named item, the first
 * listed session, or a new empty one. Opening a session draws its messages before connecting an
 * EventSource, whose events fill and finish one answer element. Sending only posts the question;
 * the answer arrives over that stream. The shared state object ties these paths together: jobId
 * decides which events belong to the answer shown, and sends and sending decide whether a post's
 * reply still matters.
 */
#include "web/pages/WebChatPageScript.h"

namespace quorvel {

namespace {

// A "state" event replaces the streamed text while "delta" appends, so a reconnect does not double
// what was shown. When "done" beats the post's reply, sending is already false and the reply is
// ignored; storing its jobId then would make adopt refuse the next answer's events. The open and
// error handlers compare their source with state.eventSource, so a replaced stream cannot start a
// reconnect. Failed attempts wait 1, 2, 4, 8 and 16 seconds; the sixth gives 32000 ms, cut to
// 30000, as do later ones. The raw literal ends at the first )JS" sequence, which the script must
// therefore not contain.
constexpr std::string_view kWebChatPageScript = R"JS((function () {
  "use strict";
  var PAGE_SIZE = 50;
  var state = {
    sessionId: null,
    jobId: null,
    eventSource: null,
    streamEl: null,
    streamText: "",
    streamFramePending: false,
    sending: false,
    // Counts the messages sent, so the post of one that is over changes nothing.
    sends: 0,
    page: 1,
    totalPages: 1,
    reconnectAttempt: 0,
    reconnectTimer: null
  };

  var statusEl = document.getElementById("chat-status");
  var retryButton = document.getElementById("chat-retry");
  var toggleButton = document.getElementById("chat-toggle-view");
  var listEl = document.getElementById("session-list");
  var pageEl = document.getElementById("sessions-page");
  var prevButton = document.getElementById("sessions-prev");
  var nextButton = document.getElementById("sessions-next");
  var newButton = document.getElementById("new-session");
  var messagesEl = document.getElementById("chat-messages");
  var form = document.getElementById("chat-form");
  var input = document.getElementById("chat-input");
  var sendButton = document.getElementById("chat-send");
  var initialSession = (document.getElementById("initial-session").getAttribute("data-session") || "").trim();
  var initialItem = (document.getElementById("initial-item").getAttribute("data-item") || "").trim();

  function setStatus(text) { statusEl.textContent = text; }

  function errorMessage(error, fallback) {
    return error && error.message ? error.message : fallback;
  }

  function callJSON(method, url, body) {
    var options = { method: method, credentials: "same-origin", headers: {} };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    return fetch(url, options).then(function (response) {
      return response.text().then(function (text) {
        var payload = null;
        if (text) {
          try { payload = JSON.parse(text); } catch (e) { payload = null; }
        }
        if (response.status === 401) {
          window.location.href = "/login";
          throw new Error("Unauthorized");
        }
        if (!response.ok) {
          var message = payload && payload.error ? payload.error : (text || ("HTTP " + response.status));
          throw new Error(message);
        }
        return payload;
      });
    });
  }

  function setMobileView(view) {
    var body = document.body;
    body.classList.remove(view === "chat" ? "chat-view-sessions" : "chat-view-chat");
    body.classList.add(view === "chat" ? "chat-view-chat" : "chat-view-sessions");
  }

  function scrollToBottom() { messagesEl.scrollTop = messagesEl.scrollHeight; }

  function showPlaceholder(text, isError) {
    messagesEl.textContent = "";
    var note = document.createElement("div");
    note.className = "muted";
    if (isError) note.style.color = "#ff6b6b";
    note.textContent = text;
    messagesEl.appendChild(note);
  }

  function clearPlaceholder() {
    var first = messagesEl.firstChild;
    if (first && first.classList && first.classList.contains("muted") && !first.classList.contains("chat-msg")) {
      messagesEl.removeChild(first);
    }
  }

  function messageElement(role) {
    var isUser = role === "user";
    var wrapper = document.createElement("div");
    wrapper.className = "chat-msg " + (isUser ? "chat-msg-user" : "chat-msg-assistant");
    var header = document.createElement("div");
    header.className = "chat-msg-role muted";
    header.textContent = isUser ? "You" : "Assistant";
    var body = document.createElement("div");
    body.className = "chat-msg-body";
    wrapper.appendChild(header);
    wrapper.appendChild(body);
    return wrapper;
  }

  function renderFinished(body, text) {
    body.textContent = "";
    var markdown = document.createElement("div");
    markdown.className = "markdown";
    window.renderMarkdownInto(markdown, text || "");
    body.appendChild(markdown);
  }

  function appendMessage(role, text) {
    clearPlaceholder();
    var element = messageElement(role);
    renderFinished(element.querySelector(".chat-msg-body"), text);
    messagesEl.appendChild(element);
    scrollToBottom();
    return element;
  }

  function ensureStreamMessage() {
    if (state.streamEl) return state.streamEl;
    clearPlaceholder();
    var element = messageElement("assistant");
    var pre = document.createElement("pre");
    pre.className = "chat-stream";
    element.querySelector(".chat-msg-body").appendChild(pre);
    messagesEl.appendChild(element);
    state.streamEl = element;
    state.streamText = "";
    scrollToBottom();
    return element;
  }

  function scheduleStreamText() {
    if (state.streamFramePending) return;
    state.streamFramePending = true;
    window.requestAnimationFrame(function () {
      state.streamFramePending = false;
      if (!state.streamEl) return;
      var pre = state.streamEl.querySelector("pre.chat-stream");
      if (pre) pre.textContent = state.streamText;
      scrollToBottom();
    });
  }

  function setStreamText(text) {
    ensureStreamMessage();
    state.streamText = text;
    scheduleStreamText();
  }

  function finishStream(markdown) {
    var element = ensureStreamMessage();
    renderFinished(element.querySelector(".chat-msg-body"), markdown);
    state.streamEl = null;
    state.streamText = "";
    scrollToBottom();
  }

  function setInputEnabled(enabled) {
    input.disabled = !enabled;
    sendButton.disabled = !enabled;
  }

  function clearStreaming() {
    state.sending = false;
    state.jobId = null;
    state.streamEl = null;
    state.streamText = "";
  }

  function endAnswer(markdown) {
    finishStream(markdown);
    setInputEnabled(true);
    clearStreaming();
    setStatus("Connected.");
    state.page = 1;
    loadSessions().catch(function () {});
  }

  function loadSessions() {
    var url = "/api/chat/sessions?page=" + encodeURIComponent(String(state.page)) +
      "&pageSize=" + encodeURIComponent(String(PAGE_SIZE));
    return callJSON("GET", url).then(function (payload) {
      payload = payload || {};
      if (typeof payload.page === "number") state.page = payload.page;
      if (typeof payload.totalPages === "number") state.totalPages = payload.totalPages;
      pageEl.textContent = "Page " + state.page + " of " + state.totalPages;
      prevButton.disabled = state.page <= 1;
      nextButton.disabled = state.page >= state.totalPages;
      var sessions = Array.isArray(payload.sessions) ? payload.sessions : [];
      listEl.textContent = "";
      if (sessions.length === 0) {
        var empty = document.createElement("div");
        empty.className = "muted";
        empty.textContent = "No sessions yet.";
        listEl.appendChild(empty);
      }
      sessions.forEach(function (session) {
        var button = document.createElement("button");
        button.type = "button";
        button.className = "chat-session" + (String(session.id) === String(state.sessionId) ? " active" : "");
        var title = (session.title || "").trim();
        var preview = (session.firstMessagePreview || "").trim();
        button.textContent = title || preview || ("Session " + session.id);
        button.addEventListener("click", function () {
          setMobileView("chat");
          openSession(session.id).catch(function () {});
        });
        listEl.appendChild(button);
      });
      return sessions;
    });
  }

  function openSession(id) {
    state.sessionId = id;
    state.streamEl = null;
    state.streamText = "";
    showPlaceholder("Loading messages…", false);
    return callJSON("GET", "/api/chat/sessions/" + encodeURIComponent(String(id))).then(function (payload) {
      if (String(state.sessionId) !== String(id)) return;
      var messages = payload && Array.isArray(payload.messages) ? payload.messages : [];
      messagesEl.textContent = "";
      if (messages.length === 0) {
        showPlaceholder("No messages yet. Ask your first question below.", false);
      }
      messages.forEach(function (message) { appendMessage(message.role, message.content); });
      loadSessions().catch(function () {});
      openStream(false);
    }, function (error) {
      showPlaceholder(errorMessage(error, "Failed to load messages."), true);
      throw error;
    });
  }

  function closeStream() {
    if (state.eventSource) {
      state.eventSource.close();
      state.eventSource = null;
    }
  }

  function cancelReconnect() {
    if (state.reconnectTimer) {
      window.clearTimeout(state.reconnectTimer);
      state.reconnectTimer = null;
    }
  }

  function parseEvent(event) {
    try {
      var data = JSON.parse(event.data);
      return data && data.jobId ? data : null;
    } catch (e) {
      return null;
    }
  }

  // Whether the event belongs to the job being shown, adopting its job when none is.
  function adopt(data) {
    if (!state.jobId) state.jobId = data.jobId;
    return state.jobId === data.jobId;
  }

  function openStream(reconnecting) {
    closeStream();
    if (!reconnecting) {
      cancelReconnect();
      state.reconnectAttempt = 0;
      retryButton.style.display = "none";
      setStatus("Disconnected.");
      state.streamEl = null;
      state.streamText = "";
    }
    if (state.sessionId == null) return;
    var source = new EventSource("/api/chat/sessions/" + encodeURIComponent(String(state.sessionId)) + "/stream");
    state.eventSource = source;
    setStatus("Connecting…");
    source.onopen = function () {
      if (state.eventSource !== source) return;
      state.reconnectAttempt = 0;
      retryButton.style.display = "none";
      setStatus(state.sending ? "Streaming…" : "Connected.");
    };
    source.onerror = function () {
      if (state.eventSource !== source) return;
      closeStream();
      scheduleReconnect("stream lost");
    };
    source.addEventListener("state", function (event) {
      var data = parseEvent(event);
      if (!data) return;
      if (data.isFinal) {
        if (!state.jobId) {
          if (!state.sending && !state.streamEl) return;
          state.jobId = data.jobId;
        }
        if (state.jobId !== data.jobId) return;
        endAnswer(data.assistantText || "");
        return;
      }
      if (!adopt(data)) return;
      setStreamText(data.assistantText || "");
    });
    source.addEventListener("started", function (event) {
      var data = parseEvent(event);
      if (!data || !adopt(data)) return;
      ensureStreamMessage();
    });
    source.addEventListener("delta", function (event) {
      var data = parseEvent(event);
      if (!data || !adopt(data)) return;
      ensureStreamMessage();
      if (data.delta) setStreamText(state.streamText + data.delta);
    });
    source.addEventListener("done", function (event) {
      var data = parseEvent(event);
      if (!data || !adopt(data)) return;
      endAnswer(data.finalMarkdown || "");
    });
    source.addEventListener("failed", function (event) {
      var data = parseEvent(event);
      if (!data) return;
      if (state.jobId && state.jobId !== data.jobId) return;
      var element = ensureStreamMessage();
      var body = element.querySelector(".chat-msg-body");
      body.textContent = "";
      var pre = document.createElement("pre");
      pre.className = "chat-stream";
      pre.textContent = "Error: " + (data.error || "Unknown error.");
      body.appendChild(pre);
      setInputEnabled(true);
      clearStreaming();
      setStatus("Connected.");
    });
  }

  function scheduleReconnect(reason) {
    if (state.sessionId == null || state.reconnectTimer) return;
    state.reconnectAttempt += 1;
    var exponent = Math.min(6, state.reconnectAttempt) - 1;
    var delay = Math.min(30000, 1000 * Math.pow(2, exponent));
    var seconds = Math.max(1, Math.round(delay / 1000));
    setStatus("Disconnected" + (reason ? " (" + reason + ")" : "") + ". Retrying in " + seconds + "s…");
    retryButton.style.display = "";
    var sessionAtSchedule = state.sessionId;
    state.reconnectTimer = window.setTimeout(function () {
      state.reconnectTimer = null;
      if (String(state.sessionId) !== String(sessionAtSchedule)) return;
      callJSON("GET", "/api/auth/check").then(function () {
        if (String(state.sessionId) !== String(sessionAtSchedule)) return;
        openStream(true);
      }, function () {});
    }, delay);
  }

  function sendMessage(text) {
    if (!text || state.sessionId == null || state.sending) return;
    state.sending = true;
    var sent = ++state.sends;
    setInputEnabled(false);
    input.value = "";
    appendMessage("user", text);
    state.streamEl = null;
    ensureStreamMessage();
    var url = "/api/chat/sessions/" + encodeURIComponent(String(state.sessionId)) + "/messages?stream=1";
    callJSON("POST", url, { text: text }).then(function (payload) {
      // The stream may have ended the answer before the post returned: then it is over, and a
      // later message may be under way.
      if (sent !== state.sends || !state.sending) return;
      if (payload && payload.jobId) state.jobId = payload.jobId;
      setStatus("Streaming…");
    }, function (error) {
      if (sent !== state.sends || !state.sending) return;
      finishStream("Sorry, I encountered an error: " + errorMessage(error, "Unknown error"));
      setInputEnabled(true);
      clearStreaming();
    });
  }

  function createSession(itemStableUUID) {
    newButton.disabled = true;
    var body = itemStableUUID ? { itemStableUUID: itemStableUUID } : {};
    return callJSON("POST", "/api/chat/sessions", body).then(function (payload) {
      newButton.disabled = false;
      var id = payload && payload.sessionId != null ? String(payload.sessionId) : "";
      state.page = 1;
      loadSessions().catch(function () {});
      if (id !== "") {
        setMobileView("chat");
        return openSession(id).then(function () { return id; });
      }
      return id;
    }, function (error) {
      newButton.disabled = false;
      throw error;
    });
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    sendMessage(input.value.trim());
  });
  newButton.addEventListener("click", function () {
    createSession("").catch(function (error) {
      setStatus("Error: " + errorMessage(error, "Unknown error"));
    });
  });
  prevButton.addEventListener("click", function () {
    state.page -= 1;
    loadSessions().catch(function () {});
  });
  nextButton.addEventListener("click", function () {
    state.page += 1;
    loadSessions().catch(function () {});
  });
  toggleButton.addEventListener("click", function () { setMobileView("sessions"); });
  retryButton.addEventListener("click", function () {
    cancelReconnect();
    state.reconnectAttempt = 0;
    openStream(true);
  });
  window.addEventListener("online", function () {
    if (state.sessionId != null && !state.eventSource) openStream(true);
  });

  setMobileView(initialSession || initialItem ? "chat" : "sessions");

  function start() {
    return loadSessions().then(function (sessions) {
      if (initialSession) {
        return openSession(initialSession).catch(function () {});
      }
      if (initialItem) {
        return createSession(initialItem).then(function (id) {
          if (id) window.history.replaceState(null, "", "/chat?sid=" + encodeURIComponent(id));
        });
      }
      if (sessions.length > 0) return openSession(sessions[0].id);
      return createSession("");
    });
  }
  start().catch(function (error) {
    setStatus("Error: " + errorMessage(error, "Unknown error"));
  });
})();
)JS";

}  // namespace

// The view points at a string literal, which lives as long as the program, so a caller may keep it
// without copying and must not try to change it. The text carries no script tags of its own; the
// page that embeds it writes them.
std::string_view webChatPageScript() { return kWebChatPageScript; }

}  // namespace quorvel
