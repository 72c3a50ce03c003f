// What the page's test and its benchmark share: the page served on a free local port by
// tools/web_serve.sh, and headless Chromium started the one way that works here (the system's browser,
// as root without its sandbox, no background network traffic, a fresh profile).
'use strict';
const { spawn } = require('child_process');
const path = require('path');
const puppeteer = require('puppeteer-core');

// Serves the built page in `site`; resolves with the server process and the page's address.
function serve(site) {
  return new Promise((resolve, reject) => {
    const server = spawn(path.join(__dirname, '../../tools/web_serve.sh'), [site, '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let text = '';
    server.stdout.on('data', (chunk) => {
      text += chunk;
      const m = /port (\d+)/.exec(text);
      if (m) resolve({ server, url: `http://127.0.0.1:${m[1]}/` });
    });
    server.on('exit', (code) => reject(new Error(`web_serve.sh ended (${code})`)));
  });
}

// Headless Chromium with a new profile in `profile`, and any further switches in `extra`.
function launch(profile, extra = []) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...extra],
  });
}

module.exports = { serve, launch };
