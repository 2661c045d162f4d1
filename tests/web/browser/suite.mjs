// The suite's runner: one headless chromium for the whole run, which every test file connects to,
// then node's test runner on the folder, one file at a time. Its exit status is the runner's.
import { spawn } from 'node:child_process';
import process from 'node:process';

import { launchBrowserServer } from './harness.mjs';

const folder = process.argv[2];
const browserServer = await launchBrowserServer();
let status = 1;
try {
  const runner = spawn(process.execPath, ['--test', '--test-concurrency=1', folder], {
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
