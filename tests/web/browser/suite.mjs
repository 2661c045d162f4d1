// The suite's runner: one headless chromium for the whole run, which every test file connects to,
// then node's test runner on the folder's *.test.mjs files, one file at a time. Its exit status is
// the runner's. The files are named rather than the folder, which node versions read differently.
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import process from 'node:process';

import { launchBrowserServer } from './harness.mjs';

const folder = process.argv[2];
const files = readdirSync(folder)
  .filter((name) => name.endsWith('.test.mjs'))
  .sort()
  .map((name) => path.join(folder, name));
const browserServer = await launchBrowserServer();
let status = 1;
try {
  const runner = spawn(process.execPath, ['--test', '--test-concurrency=1', ...files], {
    stdio: 'inherit',
    env: { ...process.env, QUORVEL_BROWSER_WS_ENDPOINT: browserServer.wsEndpoint() },
  });
  status = await new Promise((resolve) => {
    runner.on('exit', (code, signal) => resolve(signal ? 1 : code ?? 1));
  });
} finally {
  await browserServer.close();
}
process.exit(status);
