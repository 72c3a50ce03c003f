// The web page's speed beside the program's, on the files dev/web_bench.sh makes: for each file and
// gain, rounds that alternate one run of build/varno (timed by hyperfine, one run) with one run of the
// page in headless Chromium (timed in the page, from the click on "Apply the theatre" to the result
// shown: reading the file into the engine, filtering, and handing the result back). Prints the medians,
// the fastest rounds, times real time, and the engine's memory against the file's size.
//
//   node web_bench.js SITE VARNO WORK ROUNDS FILE:SECONDS... -- GAIN...
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { serve, launch } = require(path.join(__dirname, '../tests/web/browser'));

const args = process.argv.slice(2);
const [site, varno, work, roundsText] = args;
const split = args.indexOf('--');
const files = args.slice(4, split).map((f) => { const [file, seconds] = f.split(':'); return { file, seconds: Number(seconds) }; });
const gains = args.slice(split + 1);
const rounds = Number(roundsText);


function nativeSeconds(file, gain) {
  const out = path.join(work, 'native-out.wav');
  const json = path.join(work, 'hyperfine.json');
  fs.rmSync(out, { force: true });
  execFileSync('hyperfine', ['--runs', '1', '--style', 'none', '-N', '--export-json', json, `${varno} ${file} ${out} ${gain}`],
               { stdio: 'ignore' });
  fs.rmSync(out, { force: true });
  return JSON.parse(fs.readFileSync(json, 'utf8')).results[0].times[0];
}

async function pageSeconds(page, file, gain) {
  await page.evaluate(() => { document.getElementById('result-section').hidden = true; });
  await page.$eval('#gain-text', (e, g) => { e.value = g; e.dispatchEvent(new Event('input')); }, gain);
  await (await page.$('#file')).uploadFile(file);
  const seconds = await page.evaluate(() => new Promise((resolve) => {
    const shown = new MutationObserver(() => {
      if (!document.getElementById('result-section').hidden) { shown.disconnect(); resolve((performance.now() - start) / 1000); }
    });
    shown.observe(document.getElementById('result-section'), { attributes: true });
    const start = performance.now();
    document.getElementById('run').click();
  }));
  const engineBytes = await page.evaluate(() => state.engineBytes);
  return { seconds, engineBytes };
}

const median = (v) => { const s = [...v].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };

(async () => {
  const { server, url } = await serve(site);
  const browser = await launch(fs.mkdtempSync(path.join(work, 'profile-')));
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  try {
    for (const { file, seconds } of files) {
      const size = fs.statSync(file).size;
      for (const gain of gains) {
        const native = [], web = [];
        let engineBytes = 0;
        await pageSeconds(page, file, gain);  // a first run warms the engine and the file cache; not counted
        for (let r = 0; r < rounds; ++r) {
          native.push(nativeSeconds(file, gain));
          const w = await pageSeconds(page, file, gain);
          web.push(w.seconds);
          engineBytes = Math.max(engineBytes, w.engineBytes);
        }
        const line = (what, t) => `  ${what.padEnd(9)} median ${median(t).toFixed(3)} s (${(seconds / median(t)).toFixed(0)}x real time), ` +
          `fastest ${Math.min(...t).toFixed(3)} s (${(seconds / Math.min(...t)).toFixed(0)}x)`;
        console.log(`${path.basename(file)}, gain ${gain}, ${rounds} rounds:`);
        console.log(line('varno', native));
        console.log(line('browser', web));
        console.log(`  browser/varno: ${(median(web) / median(native)).toFixed(2)} (medians); ` +
                    `engine memory ${(engineBytes / 2 ** 20).toFixed(0)} MB for a ${(size / 2 ** 20).toFixed(0)} MB file`);
      }
    }
  } finally {
    await browser.close();
    server.kill();
  }
})();
