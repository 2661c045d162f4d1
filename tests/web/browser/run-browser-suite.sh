#!/usr/bin/env bash
# Runs the browser suite (CTest's BrowserSuite): node's test runner on this folder, one chromium for
# the whole run. Without node, chromium or the node packages the suite cannot run: it is skipped
# (exit 77) with the reason, except when CI is set, where it fails so CI never passes without it.
set -u
here=$(cd "$(dirname "$0")" && pwd)

cannot_run() {
  case "${CI:-}" in
    "" | 0 | false | no)
      echo "browser suite skipped: $1"
      exit 77
      ;;
  esac
  echo "browser suite failed: $1 (CI is set)" >&2
  exit 1
}

command -v node >/dev/null 2>&1 || cannot_run "node is not installed (scripts/install-deps installs it)"
chromium=$(command -v chromium 2>/dev/null || true)
[ -n "$chromium" ] || cannot_run "chromium is not installed (scripts/install-deps installs it)"
[ -f "${QUORVEL_BROWSER_NODE_MODULES:-}/playwright-core/package.json" ] ||
  cannot_run "playwright-core is not installed in the build folder (the build runs npm ci)"
if [ ! -x "${QUORVEL_WEB_TEST_SERVER:-}" ]; then
  echo "browser suite failed: WebTestServer is not built (${QUORVEL_WEB_TEST_SERVER:-unset})" >&2
  exit 1
fi
if [ ! -x "${QUORVEL_EXTENSION_CLIP_PROGRAM:-}" ]; then
  echo "browser suite failed: ExtensionClipProgram is not built (${QUORVEL_EXTENSION_CLIP_PROGRAM:-unset})" >&2
  exit 1
fi

export QUORVEL_CHROMIUM="$chromium"
exec node "$here/suite.mjs" "$here"
