// The web page in a real browser: headless Chromium (the system's) driven by puppeteer-core loads the
// built page from the local server (tools/web_serve.sh), is fed files made here with sox and ffmpeg, and
// each result the page offers for download is compared byte for byte with build/varno's output for the
// same file and gain text. Also: the gain hint and the refusal texts, the limiter hint and the headroom
// figures against varno_headroom, the level-matched A/B switch, the pictures, cancel, keyboard use, and
// the 360-pixel layout. One browser serves every case. Saves a screenshot of a run.
//
//   node page_test.js SITE VARNO VARNO_HEADROOM WORK [SCREENSHOT]
'use strict';
const { spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { serve, launch } = require('./browser');

const [site, varno, headroom, work, screenshotCopy] = process.argv.slice(2);
const TIMEOUT = 120000;
let passed = 0, failed = 0;

function check(name, ok, detail) {
  if (ok) { ++passed; console.log(`ok - ${name}`); } else { ++failed; console.log(`not ok - ${name}${detail ? ': ' + detail : ''}`); }
}

// --- The files ---------------------------------------------------------------------------------------------

const files = path.join(work, 'files');
const downloads = path.join(work, 'downloads');
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(files, { recursive: true });
fs.mkdirSync(downloads, { recursive: true });

function make(name, command, args) {
  const at = path.join(files, name);
  execFileSync(command, args.map((a) => (a === '@' ? at : a)), { stdio: ['ignore', 'ignore', 'inherit'] });
  return at;
}
// The synthesised input at the output's rate, so that sox resamples nothing (and a length in samples holds).
const sox = (name, args) => make(name, 'sox', ['-V1', '-r', args[args.indexOf('-r') + 1], '-n', ...args]);
const inputs = {
  // 3.3 s: three whole blocks and a part-block that the program leaves out.
  canonical: sox('canonical.wav', ['-r', '44100', '-b', '16', '-c', '2', '@', 'synth', '3.3', 'pluck', '220', 'pluck', '330', 'gain', '-4']),
  loud: sox('loud.wav', ['-r', '44100', '-b', '16', '-c', '2', '@', 'synth', '96000s', 'square', '110', 'square', '165', 'gain', '-1']),
  hires: sox('hires.wav', ['-r', '48000', '-b', '24', '-c', '2', '@', 'synth', '2.5', 'sine', '440', 'sine', '660', 'gain', '-3']),
  floatMono: sox('float-mono.wav', ['-r', '44100', '-e', 'floating-point', '-b', '32', '-c', '1', '@', 'synth', '2.5', 'sine', '440', 'gain', '-3']),
  long: sox('long.wav', ['-r', '44100', '-b', '16', '-c', '2', '@', 'synth', '240', 'pinknoise', 'gain', '-12']),
};
const mp3 = make('song.mp3', 'ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2.5', '-c:a', 'libmp3lame', '@']);
inputs.mp3 = path.join(files, 'song.wav');
fs.renameSync(mp3, inputs.mp3);
inputs.tagged = make('tagged.wav', 'ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
  'sine=frequency=330:duration=1.7:sample_rate=44100', '-ac', '2', '-metadata', 'title=Theatre', '-c:a', 'pcm_s16le', '@']);
inputs.u8 = sox('u8-mono.wav', ['-r', '22050', '-b', '8', '-e', 'unsigned-integer', '-c', '1', '@', 'synth', '1.5', 'sine', '300', 'gain', '-2']);
inputs.double = sox('double.wav', ['-r', '96000', '-e', 'floating-point', '-b', '64', '-c', '2', '@', 'synth', '1.2', 'sine', '500', 'gain', '-2']);
inputs.loud24 = sox('loud-24bit.wav', ['-r', '48000', '-b', '24', '-c', '2', '@', 'synth', '1.5', 'square', '110', 'gain', '-1']);
inputs.tiny = path.join(files, 'tiny.wav');
fs.writeFileSync(inputs.tiny, Buffer.from('RIFF\x10\x00\x00\x00WAVEfmt ', 'latin1'));

// The program on the same file and gain text: {bytes} when it wrote an output, and its words. It runs in
// the files' folder on the bare name, so that its refusals name the file as the page does.
function program(input, gainText) {
  const out = path.join(work, 'program-out.wav');
  fs.rmSync(out, { force: true });
  const r = spawnSync(path.resolve(varno), [path.basename(input), out, gainText], { encoding: 'latin1', cwd: path.dirname(input) });
  return { bytes: fs.existsSync(out) ? fs.readFileSync(out) : null, words: r.stdout + r.stderr, status: r.status };
}

// --- The page ----------------------------------------------------------------------------------------------


async function openPage(browser, url, width = 900) {
  const page = await browser.newPage();
  await page.setViewport({ width, height: 1200 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('requestfailed', (r) => errors.push('request failed: ' + r.url()));
  page.on('request', (r) => { if (!r.url().startsWith(url) && !r.url().startsWith('blob:') && !r.url().startsWith('data:')) errors.push('outside request: ' + r.url()); });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: TIMEOUT });
  return { page, errors };
}

async function setGainText(page, text) {
  await page.focus('#gain-text');
  await page.keyboard.down('Control'); await page.keyboard.press('KeyA'); await page.keyboard.up('Control');
  await page.keyboard.press('Backspace');
  if (text) await page.keyboard.type(text);
}

// Runs the page on a file; resolves with {refusal} or {result: true}.
async function runPage(page, input) {
  const chooser = await page.$('#file');
  await chooser.uploadFile(input);
  await page.click('#run');
  await page.waitForFunction(() => !document.getElementById('result-section').hidden ||
    document.getElementById('refusal').textContent !== '', { timeout: TIMEOUT });
  const refusal = await page.$eval('#refusal', (e) => e.textContent);
  return refusal ? { refusal } : { result: true };
}

async function download(page, input) {
  const name = path.basename(input).replace(/\.wav$/i, '') + '-theatre.wav';
  const at = path.join(downloads, name);
  fs.rmSync(at, { force: true });
  const shown = await page.$eval('#download', (e) => e.download);
  await page.click('#download');
  const until = Date.now() + TIMEOUT;
  while (!fs.existsSync(at) || fs.existsSync(at + '.crdownload')) {
    if (Date.now() > until) throw new Error('no download of ' + name);
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 100));
  return { shown, bytes: fs.readFileSync(at) };
}

// Pixels drawn on a canvas: [any ink, red ink] counts.
function ink(page, id) {
  return page.$eval('#' + id, (canvas) => {
    const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let any = 0, red = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] === 0) continue;
      ++any;
      if (d[i] > 180 && d[i + 1] < 60 && d[i + 2] < 60) ++red;
    }
    return [any, red];
  });
}

function sameBytes(a, b) {
  if (!a || !b) return `${a ? a.length : 'no'} bytes from the page, ${b ? b.length : 'no'} from the program`;
  if (a.length !== b.length) return `${a.length} bytes from the page, ${b.length} from the program`;
  const at = a.findIndex((v, i) => v !== b[i]);
  return at < 0 ? '' : `first difference at byte ${at}`;
}

// --- The cases ---------------------------------------------------------------------------------------------

// Files and gain texts the page must handle as the program does: the same bytes, or the same refusal.
const CASES = [
  { name: 'canonical 16-bit stereo, gain 0.8', input: 'canonical', gain: '0.8' },
  { name: 'canonical, gain -2e-1 after blanks', input: 'canonical', gain: '   -2e-1' },
  { name: 'canonical, gain 0', input: 'canonical', gain: '0' },
  { name: 'canonical, gain text "0,8" (hint)', input: 'canonical', gain: '0,8', hint: /^Gain 0 used for "0,8": a comma ends the number \(the decimal point is '\.'\)$/ },
  { name: 'canonical, gain text "80%" (hint)', input: 'canonical', gain: '80%', hint: /^Gain 80 used for "80%": the number ends before "%"$/ },
  { name: 'canonical, empty gain text (hint)', input: 'canonical', gain: '', hint: /^Gain 0 used for "": the text is empty$/ },
  { name: 'canonical, gain text "abc" (hint)', input: 'canonical', gain: 'abc', hint: /^Gain 0 used for "abc": it has no number in front$/ },
  { name: 'gain beyond the float range', input: 'canonical', gain: '1e39' },
  { name: 'loud 16-bit, gain 1.5 (limiter)', input: 'loud', gain: '1.5', limiter: true },
  { name: '24-bit stereo 48 kHz, gain 0.8', input: 'hires', gain: '0.8' },
  { name: 'float mono, gain 0.8', input: 'floatMono', gain: '0.8' },
  { name: '16-bit stereo with a LIST chunk, gain 0.8', input: 'tagged', gain: '0.8' },
  { name: '8-bit mono 22.05 kHz, gain 0.5', input: 'u8', gain: '0.5' },
  { name: '64-bit float stereo 96 kHz, gain 1', input: 'double', gain: '1' },
  { name: 'loud 24-bit 48 kHz, gain 1.5 (limiter)', input: 'loud24', gain: '1.5', limiter: true },
  { name: 'an MP3 named .wav', input: 'mp3', gain: '0.8', refused: true },
  { name: 'a file shorter than a header', input: 'tiny', gain: '0.8', refused: true },
];

async function runCase(browser, url, c) {
  const { page, errors } = await openPage(browser, url);
  await setGainText(page, c.gain);
  const hint = await page.$eval('#gain-hint', (e) => e.textContent);
  if (c.hint) check(`${c.name}: hint`, c.hint.test(hint), JSON.stringify(hint));
  else check(`${c.name}: no hint`, hint === '' || /beyond the range/.test(c.name), JSON.stringify(hint));
  const input = inputs[c.input];
  const want = program(input, c.gain);
  const got = await runPage(page, input);
  if (c.refused) check(`${c.name}: the program refuses it`, want.bytes === null, want.words.slice(-200));
  if (want.bytes === null) {
    check(`${c.name}: the program's refusal`, got.refusal && want.words.includes(got.refusal.replace(/^Gain beyond/, 'Gain beyond')),
          `page: ${JSON.stringify(got.refusal)}; program: ${JSON.stringify(want.words.slice(-300))}`);
  } else if (got.refusal) {
    check(`${c.name}: same bytes as the program`, false, 'the page refused: ' + got.refusal);
  } else {
    const { shown, bytes } = await download(page, input);
    check(`${c.name}: download name`, shown === path.basename(input).replace(/\.wav$/i, '') + '-theatre.wav', shown);
    const diff = sameBytes(bytes, want.bytes);
    check(`${c.name}: same bytes as the program`, diff === '', diff);
    if (c.limiter) await checkLimiter(page, input, c);
  }
  check(`${c.name}: no page errors, nothing fetched from elsewhere`, errors.length === 0, errors.join('; '));
  await page.close();
}

// The limiter hint and the headroom figures, against varno_headroom on the same file.
async function checkLimiter(page, input, c) {
  const text = execFileSync(headroom, [input, c.gain], { encoding: 'utf8' });
  const db = /lower the input by ([\d.]+) dB/.exec(text);
  const hint = await page.$eval('#limiter-hint', (e) => e.textContent);
  check(`${c.name}: limiter hint with varno_headroom's attenuation`, db && hint.includes(`by ${db[1]} dB`), `${hint} / ${text}`);
  const limited = /limited: +(\d+) samples/.exec(text);
  check(`${c.name}: limited count as varno_headroom`, limited && hint.includes(`on ${limited[1]} samples`), hint);
  const [, red] = await ink(page, 'waveform');
  check(`${c.name}: limiter hits marked on the waveform`, red > 0, `${red} red pixels`);
}

// The engine's gain reading on texts whose rounding is delicate, against JavaScript's own decimal
// conversion of the part the engine says it read (correctly rounded to a double, then narrowed to a float,
// which is the program's reading; the length itself is held by the program's own tests).
const GAIN_TEXTS = ['0.8', '   -2e-1', '+.5', '-.25e+1x', '1e', '3.e-', '0x10', '1,5', '1e-40', '1e-50', '1e-400', '-0',
  '3.4028235e38', '0000000000000000000000000000000000012.5', '0.000000000000000000000000000000000000000000000000001e51',
  '1.00000005960464477539062500000000001', '1e-999999999999999999999', '0.1', '16777217', '2.5e-45'];

async function runGainTable(browser, url) {
  const { page } = await openPage(browser, url);
  for (const text of GAIN_TEXTS.concat(['1e39', '-1e400', '3.4028236e38'])) {
    // The sign of a zero does not survive the trip out of the page, so it comes out on its own.
    const got = await page.evaluate((t) => { const r = readGain(t); return [r.gain, r.inRange, r.length, Object.is(r.gain, -0)]; }, text);
    const prefix = text.slice(0, got[2]);
    const want = got[2] === 0 ? 0 : Math.fround(Number(prefix));
    const inRange = Number.isFinite(want);
    check(`gain text ${JSON.stringify(text)} read as the program reads it`,
          got[1] === inRange && (!inRange || (got[0] === want && got[3] === Object.is(want, -0))), `${got} for ${want}`);
  }
  await page.close();
}

// The slider, the A/B switch and its level matching, the pictures, keyboard use and the screenshot.
async function runInteractive(browser, url) {
  const { page, errors } = await openPage(browser, url);
  await page.focus('#gain-slider');
  for (let i = 0; i < 7; ++i) await page.keyboard.press('ArrowRight');  // 0.8 -> 0.87
  const text = await page.$eval('#gain-text', (e) => e.value);
  check('slider sets the gain text', text === '0.87', text);
  const input = inputs.canonical;
  await runPage(page, input);
  const { bytes } = await download(page, input);
  const diff = sameBytes(bytes, program(input, text).bytes);
  check('slider gain: same bytes as the program', diff === '', diff);

  const louder = /the output is ([\d.]+) dB (louder|quieter)/.exec(execFileSync(headroom, [input, text], { encoding: 'utf8' }));
  const note = await page.$eval('#level-note', (e) => e.textContent);
  check('level note gives varno_headroom\'s loudness change', louder && note.includes(`${louder[1]} dB ${louder[2]}`), note);
  const volumes = () => page.evaluate(() => [document.getElementById('before').volume, document.getElementById('after').volume]);
  const [vb, va] = await volumes();
  const rise = (louder[2] === 'louder' ? 1 : -1) * Number(louder[1]);
  const want = Math.pow(10, -Math.abs(rise) / 20);
  check('level-matched: the louder one is turned down by the loudness change',
        Math.abs((rise >= 0 ? va : vb) - want) < 0.01 && (rise >= 0 ? vb : va) === 1, `${vb} ${va} for ${rise} dB`);
  await page.click('#match');
  check('level matching off: both at full volume', (await volumes()).every((v) => v === 1));
  await page.click('#match');
  // A real run, as the README shows it.
  const shot = path.join(work, 'web-page.png');
  await page.screenshot({ path: shot, fullPage: true });
  if (screenshotCopy) fs.copyFileSync(shot, screenshotCopy);

  const hearing = () => page.$eval('#ab', (e) => [e.dataset.hearing, e.getAttribute('aria-pressed')]);
  check('A/B starts on the result', (await hearing()).join() === 'after,true');
  await page.click('#play');
  await page.click('#ab');
  const afterSwitch = await page.evaluate(() => [document.getElementById('ab').dataset.hearing,
    document.getElementById('after').paused, document.getElementById('before').paused]);
  check('A/B switch: the recording plays, the result is paused', afterSwitch.join() === 'before,true,false', afterSwitch.join());
  await page.focus('#play');
  await page.keyboard.press('b');
  check('key B: back to the result', (await hearing()).join() === 'after,true');
  await page.keyboard.press('a');
  check('key A: the recording', (await hearing()).join() === 'before,false');
  await page.click('#play');  // pause

  const [wave] = await ink(page, 'waveform');
  const [response] = await ink(page, 'response');
  check('the waveform is drawn', wave > 1000, `${wave} pixels`);
  check('the frequency response is drawn', response > 1000, `${response} pixels`);

  await page.setViewport({ width: 360, height: 800 });
  await new Promise((r) => setTimeout(r, 300));
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  check('readable at 360 pixels: nothing wider than the screen', wide <= 360, `${wide} pixels wide`);
  check('interactive run: no page errors', errors.length === 0, errors.join('; '));
  await page.close();
}

// Cancel stops a long run and leaves the page ready for the next.
async function runCancel(browser, url) {
  const { page, errors } = await openPage(browser, url);
  await (await page.$('#file')).uploadFile(inputs.long);
  await page.click('#run');
  await page.waitForFunction(() => Number(document.getElementById('progress').value) > 0, { timeout: TIMEOUT });
  const shown = await page.$eval('#progress-row', (e) => getComputedStyle(e).display !== 'none');
  check('a progress bar shows while the page works', shown);
  const responsive = await page.evaluate(() => new Promise((r) => { const t = performance.now(); setTimeout(() => r(performance.now() - t), 0); }));
  check('the page stays responsive while it works', responsive < 500, `${responsive} ms for a timer`);
  await page.keyboard.press('Escape');
  const after = await page.evaluate(() => [getComputedStyle(document.getElementById('progress-row')).display === 'none',
    getComputedStyle(document.getElementById('result-section')).display === 'none', document.getElementById('file-info').textContent]);
  check('Escape cancels: no progress, no result', after[0] && after[1] && /cancelled/.test(after[2]), after.join(' | '));
  const again = await runPage(page, inputs.canonical);
  check('after a cancel the next run works', again.result === true, JSON.stringify(again));
  check('cancel: no page errors', errors.length === 0, errors.join('; '));
  await page.close();
}

(async () => {
  const { server, url } = await serve(site);
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  const browser = await launch(profile, ['--autoplay-policy=no-user-gesture-required']);
  try {
    for (const c of CASES) {
      try { await runCase(browser, url, c); } catch (e) { check(c.name, false, e.message); }
    }
    for (const [name, run] of [['gain table', runGainTable], ['interactive', runInteractive], ['cancel', runCancel]]) {
      try { await run(browser, url); } catch (e) { check(name, false, e.message); }
    }
  } finally {
    await browser.close();
    server.kill();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
})();
