// The page: picks the file, reads the gain text with the engine (as the program reads it), runs the
// worker, and shows the result: the players with a level-matched A/B switch, the waveform with the
// limiter's hits, the headroom report, the frequency response, and the download.
//
//   file, gain text --> worker.js (the engine in WebAssembly) --> result bytes --> players, download
//                                                              \-> report, overview --> pictures, headroom
//   gain text --> engine on this page --> hint, slider, frequency response (from the tap table)
'use strict';

const $ = (id) => document.getElementById(id);

const state = {
  engine: null,     // the engine on this page: the gain reading and the tap table
  response: null,   // the tap sum's response on the drawing grid: {freqs, re, im}
  file: null,
  worker: null,
  urls: [],         // object URLs to release when a new result replaces them
  report: null,
  overview: null,
  columns: 0,
  hearing: 'after',
  playing: false,
};

// --- The gain ------------------------------------------------------------------------------------------

function withText(M, text, use) {
  const size = M.lengthBytesUTF8(text) + 1;
  const at = M._malloc(size);
  M.stringToUTF8(text, at, size);
  try { return use(at); } finally { M._free(at); }
}

// The engine's reading: {gain, inRange, length}, length in bytes of the text's UTF-8.
function readGain(text) {
  const M = state.engine;
  return withText(M, text, (at) => {
    const view = M._varno_web_gain(at) >> 2;
    return { gain: M.HEAPF32[view], inRange: M.HEAP32[view + 1] !== 0, length: M.HEAP32[view + 2] };
  });
}

// The shortest decimal that reads back as the float g.
function floatText(g) {
  if (Object.is(g, -0)) return '-0';
  for (let digits = 1; digits <= 9; ++digits) {
    const t = Number(g.toPrecision(digits));
    if (Math.fround(t) === g) return String(t);
  }
  return String(g);
}

// Why a gain text was not read whole, in varno's words ('' when it was: a number and at most white space
// after it). length is read_gain's: the characters the number took, all ASCII, so it indexes the string.
function gainNotReadWhole(text, length) {
  const read = text.slice(0, length);
  const rest = text.slice(length);
  if (length > 0 && /^[ \t\n\v\f\r]*$/.test(rest)) return '';
  if (length === 0) {
    let p = text.replace(/^[ \t\n\v\f\r]*/, '');
    if (p === '') return 'the text is empty';
    if (p[0] === '+' || p[0] === '-') p = p.slice(1);
    if (/^(inf|nan)/i.test(p)) return 'infinity and NaN are not read, only decimal numbers';
    return 'it has no number in front';
  }
  // Only a lone 0 in front ("0x10", "-0X1p3") is the start of a hexadecimal form.
  const loneZero = read.endsWith('0') && (read.length === 1 || !/[0-9.]/.test(read[read.length - 2]));
  if (/^[xX]/.test(rest) && loneZero) return 'hexadecimal is not read, only decimal numbers';
  if (rest[0] === ',' && /[0-9]/.test(rest[1] || '')) return "a comma ends the number (the decimal point is '.')";
  return `the number ends before "${rest}"`;
}

// The line the page shows when a gain text is not read whole: the note varno prints on standard error,
// the gain used and why.
function gainHint(text, reading) {
  if (!reading.inRange) return '';
  const why = gainNotReadWhole(text, reading.length);
  return why === '' ? '' : `Gain ${floatText(reading.gain)} used for "${text}": ${why}`;
}

function gainChanged(fromSlider) {
  const text = $('gain-text').value;
  if (!state.engine) return;
  const reading = readGain(text);
  if (!fromSlider && reading.inRange) $('gain-slider').value = String(reading.gain);
  $('gain-hint').textContent = gainHint(text, reading);
  $('refusal').textContent = reading.inRange ? '' : 'Gain beyond the range of a 32-bit float: ' + text;
  drawResponse(reading.inRange ? reading.gain : 0);
  updateRunButton();
}

function updateRunButton() {
  $('run').disabled = !state.engine || !state.file || state.worker !== null;
}

// --- The file and the run ------------------------------------------------------------------------------

function chooseFile(file) {
  if (!file) return;
  state.file = file;
  $('file-info').textContent = `${file.name}, ${formatBytes(file.size)}`;
  $('refusal').textContent = '';
  updateRunButton();
}

function formatBytes(n) {
  if (n < 1024) return `${n} bytes`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function resultName(name) {
  return name.replace(/\.wav$/i, '') + '-theatre.wav';
}

function startRun() {
  if (!state.file || state.worker) return;
  releaseResult();
  $('refusal').textContent = '';
  $('result-section').hidden = true;
  $('progress').value = 0;
  $('progress-text').textContent = 'Reading the file';
  $('progress-row').hidden = false;
  const worker = new Worker('worker.js');
  state.worker = worker;
  updateRunButton();
  const file = state.file;
  worker.onmessage = (event) => {
    const m = event.data;
    if (m.kind === 'progress') {
      $('progress').value = m.share;
      $('progress-text').textContent =
        (m.stage === 'reading' ? 'Reading the file: ' : 'Filtering: ') + Math.floor(m.share * 100) + ' %';
    } else if (m.kind === 'layout') {
      $('file-info').textContent = `${file.name}, ${formatBytes(file.size)}. ${m.text}`;
    } else if (m.kind === 'refusal') {
      endWorker();
      $('refusal').textContent = m.text;
    } else if (m.kind === 'done') {
      endWorker();
      showResult(file, m);
    }
  };
  worker.onerror = (event) => {
    endWorker();
    $('refusal').textContent = 'The page could not process the file: ' + event.message;
  };
  worker.postMessage({ file, gainText: $('gain-text').value });
}

function endWorker() {
  if (state.worker) state.worker.terminate();  // frees the engine's copy of the file at once
  state.worker = null;
  $('progress-row').hidden = true;
  updateRunButton();
}

function cancelRun() {
  if (!state.worker) return;
  endWorker();
  $('progress-text').textContent = '';
  $('file-info').textContent = `${state.file.name}: cancelled, nothing was made.`;
  $('run').focus();
}

function releaseResult() {
  for (const url of state.urls) URL.revokeObjectURL(url);
  state.urls = [];
  for (const id of ['before', 'after']) { $(id).pause(); $(id).removeAttribute('src'); }
  state.playing = false;
  $('play').textContent = 'Play';
}

// --- The result ----------------------------------------------------------------------------------------

function showResult(file, m) {
  // The result is held once, in the Blob that the player and the download share.
  const blob = new Blob([m.result], { type: 'audio/wav' });
  const afterUrl = URL.createObjectURL(blob);
  const beforeUrl = URL.createObjectURL(file);
  state.urls.push(afterUrl, beforeUrl);
  $('before').src = beforeUrl;
  $('after').src = afterUrl;
  const link = $('download');
  link.href = afterUrl;
  link.download = resultName(file.name);
  link.textContent = `Download ${link.download}`;
  state.report = m.report;
  state.engineBytes = m.engineBytes;  // the engine's memory at its largest: what the run held
  state.overview = new Float32Array(m.overview);
  state.columns = m.columns;
  $('result-section').hidden = false;
  setHearing('after');
  levelMatch();
  showHeadroom(file.name, m.gain);
  drawWaveform();
  $('play').focus();
}

const dbfs = (v) => 20 * Math.log10(v);
const signed = (v, digits) => (v >= 0 ? '+' : '') + v.toFixed(digits);

function timeText(seconds) {
  const ms = Math.floor(seconds * 1000);
  return `${Math.floor(ms / 60000)}:${String(Math.floor(ms / 1000) % 60).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}

// The loudness change the headroom meter measures, in dB (output RMS over input RMS).
function loudnessRise() {
  const [, , , , , , , , rmsIn, rmsOut] = state.report;
  return rmsIn > 0 && rmsOut > 0 ? dbfs(rmsOut) - dbfs(rmsIn) : 0;
}

function levelMatch() {
  const rise = loudnessRise();
  const matched = $('match').checked;
  // The louder of the two is turned down, so the switch compares the sound, not the loudness.
  $('after').volume = matched && rise > 0 ? Math.pow(10, -rise / 20) : 1;
  $('before').volume = matched && rise < 0 ? Math.pow(10, rise / 20) : 1;
  const how = rise >= 0 ? 'louder' : 'quieter';
  $('level-note').textContent = `The result is ${Math.abs(rise).toFixed(1)} dB ${how} than your recording. ` +
    (matched ? `Level-matched: the ${rise >= 0 ? 'result' : 'recording'} plays ${Math.abs(rise).toFixed(1)} dB quieter, so A and B differ in sound alone.`
             : 'Not level-matched: both play at their own level.');
}

function showHeadroom(name, gain) {
  const [frames, , inputPeak, peak, peakAt, channel, limited, attenuation, rmsIn, rmsOut, channels] = state.report;
  const channelName = channels === 2 ? (channel === 0 ? 'left channel' : 'right channel')
    : channels === 1 ? 'the channel' : `channel ${channel + 1}`;
  const rows = [];
  if (frames === 0) {
    rows.push(['Audio', 'no whole block of audio: the result is the header alone']);
  } else {
    rows.push(['Input peak', `${signed(dbfs(inputPeak), 2)} dBFS`]);
    rows.push(['Output peak', `${signed(dbfs(peak), 2)} dBFS before the limiter (${peak.toPrecision(4)} of full scale), ` +
                              `${channelName} at ${timeText(peakAt)}`]);
    rows.push(['Limited', limited === 0 ? 'none'
      : `${limited} samples (${(100 * limited / (channels * frames)).toFixed(3)} %) went beyond full scale and became ±0.99`]);
    rows.push(['Headroom', limited === 0 ? `the limiter stays idle, ${(Math.floor(-dbfs(peak) * 10) / 10).toFixed(1)} dB to spare`
      : Number.isFinite(attenuation) ? `lower the input by ${attenuation.toFixed(1)} dB to keep the limiter idle`
      : 'no attenuation of a 16-bit input keeps the limiter idle at this gain']);
    const rise = dbfs(rmsOut) - dbfs(rmsIn);
    rows.push(['Loudness', `the output is ${Math.abs(rise).toFixed(1)} dB ${rise >= 0 ? 'louder' : 'quieter'} than the input ` +
                           `(RMS ${dbfs(rmsIn).toFixed(1)} dBFS in, ${dbfs(rmsOut).toFixed(1)} dBFS out)`]);
  }
  const list = $('headroom');
  list.replaceChildren();
  for (const [term, text] of rows) {
    const dt = document.createElement('dt'); dt.textContent = term;
    const dd = document.createElement('dd'); dd.textContent = text;
    list.append(dt, dd);
  }
  $('limiter-hint').textContent = limited === 0 ? ''
    : Number.isFinite(attenuation)
      ? `The limiter acted on ${limited} samples. To keep it idle, lower your recording by ${attenuation.toFixed(1)} dB ` +
        `before the effect (for example: sox ${name} quieter.wav gain -${attenuation.toFixed(1)}), or choose a smaller gain than ${floatText(gain)}.`
      : `The limiter acted on ${limited} samples, and at this gain no attenuation keeps it idle: choose a smaller gain.`;
}

// --- The players and the A/B switch --------------------------------------------------------------------

function setHearing(which) {
  const from = $(state.hearing);
  const to = $(which);
  state.hearing = which;
  const ab = $('ab');
  ab.setAttribute('aria-pressed', which === 'after' ? 'true' : 'false');
  ab.dataset.hearing = which;
  ab.textContent = which === 'after' ? 'Hearing: after (B)' : 'Hearing: before (A)';
  if (from === to) return;
  if (Number.isFinite(from.currentTime)) to.currentTime = from.currentTime;
  from.pause();
  if (state.playing) to.play().catch(() => {});
}

function togglePlay() {
  if ($('result-section').hidden) return;
  const active = $(state.hearing);
  if (state.playing) {
    active.pause();
    state.playing = false;
  } else {
    active.play().catch(() => {});
    state.playing = true;
  }
  $('play').textContent = state.playing ? 'Pause' : 'Play';
}

for (const id of ['before', 'after']) {
  $(id).addEventListener('ended', () => {
    if (state.hearing !== id) return;
    state.playing = false;
    $('play').textContent = 'Play';
  });
}

// --- Pictures ------------------------------------------------------------------------------------------

// Sizes a canvas's drawing buffer to its shown size, sharp on any screen; returns its context and size.
function canvasFor(id) {
  const canvas = $(id);
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) { canvas.width = width; canvas.height = height; }
  const context = canvas.getContext('2d');
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { context, width: canvas.clientWidth, height: canvas.clientHeight };
}

function drawWaveform() {
  if (!state.overview || $('result-section').hidden) return;
  const { context: g, width, height } = canvasFor('waveform');
  const n = state.columns;
  const low = state.overview.subarray(0, n), high = state.overview.subarray(n, 2 * n), hits = state.overview.subarray(2 * n);
  g.clearRect(0, 0, width, height);
  const mid = height / 2, scale = (height / 2) - 4;
  g.strokeStyle = '#d8d0c4';
  g.beginPath(); g.moveTo(0, mid); g.lineTo(width, mid); g.stroke();
  for (let x = 0; x < width; ++x) {
    const a = Math.floor(x * n / width), b = Math.max(a + 1, Math.floor((x + 1) * n / width));
    let lo = 0, hi = 0, hit = 0;
    for (let c = a; c < b; ++c) { lo = Math.min(lo, low[c]); hi = Math.max(hi, high[c]); hit += hits[c]; }
    g.fillStyle = '#2f5d8a';
    g.fillRect(x, mid - hi * scale, 1, Math.max(1, (hi - lo) * scale));
    if (hit > 0) {
      g.fillStyle = '#d0021b';
      g.fillRect(x, 0, 1, 6);
      g.fillRect(x, height - 6, 1, 6);
    }
  }
}

const RESPONSE_POINTS = 1600;

// The tap sum's response, sum of c e^(-i 2 pi f d / rate), on a log grid from 20 Hz to 20 kHz. It does
// not depend on the gain, so it is worked out once; each gain then costs a few operations per point.
function tapResponse() {
  const M = state.engine;
  const rate = M._varno_web_native_rate();  // the rate the delays are counted in
  const count = M._varno_web_tap_count();
  const delays = [], coefficients = [];
  for (let t = 0; t < count; ++t) { delays.push(M._varno_web_tap_delay(t)); coefficients.push(M._varno_web_tap_coefficient(t)); }
  const freqs = new Float64Array(RESPONSE_POINTS), re = new Float64Array(RESPONSE_POINTS), im = new Float64Array(RESPONSE_POINTS);
  const lo = Math.log(20), step = (Math.log(20000) - lo) / (RESPONSE_POINTS - 1);
  for (let i = 0; i < RESPONSE_POINTS; ++i) {
    const f = Math.exp(lo + step * i);
    let r = 0, m = 0;
    for (let t = 0; t < count; ++t) {
      const w = 2 * Math.PI * f * delays[t] / rate;
      r += coefficients[t] * Math.cos(w);
      m -= coefficients[t] * Math.sin(w);
    }
    freqs[i] = f; re[i] = r; im[i] = m;
  }
  return { freqs, re, im, step };
}

function drawResponse(gain) {
  if (!state.response) return;
  const { freqs, re, im, step } = state.response;
  const power = new Float64Array(RESPONSE_POINTS), smooth = new Float64Array(RESPONSE_POINTS);
  for (let i = 0; i < RESPONSE_POINTS; ++i) power[i] = (1 + gain * re[i]) ** 2 + (gain * im[i]) ** 2;
  const half = Math.round(Math.log(2) / 6 / step);  // points in a sixth of an octave
  let top = 6, bottom = -18;
  for (let i = 0; i < RESPONSE_POINTS; ++i) {
    let sum = 0, n = 0;
    for (let j = Math.max(0, i - half); j <= Math.min(RESPONSE_POINTS - 1, i + half); ++j) { sum += power[j]; ++n; }
    smooth[i] = 10 * Math.log10(sum / n + 1e-30);
    top = Math.max(top, 10 * Math.log10(power[i] + 1e-30));
  }
  top = Math.min(30, Math.ceil(top / 6) * 6);
  bottom = Math.max(-48, Math.min(bottom, Math.floor(Math.min(...smooth) / 6) * 6 - 6));
  const { context: g, width, height } = canvasFor('response');
  const left = 38, right = 6, upper = 8, lower = 20;
  const x = (f) => left + (Math.log(f / 20) / Math.log(1000)) * (width - left - right);
  const y = (db) => upper + (top - Math.max(bottom, Math.min(top, db))) / (top - bottom) * (height - upper - lower);
  g.clearRect(0, 0, width, height);
  g.font = '11px system-ui, sans-serif';
  g.fillStyle = '#6b645b';
  g.strokeStyle = '#ece6dc';
  g.lineWidth = 1;
  for (let db = bottom; db <= top; db += 6) {
    g.beginPath(); g.moveTo(left, y(db)); g.lineTo(width - right, y(db)); g.stroke();
    g.fillText(`${db > 0 ? '+' : ''}${db}`, 2, y(db) + 4);
  }
  const narrow = width < 520;  // a phone: labels at the decades only, so they do not run together
  for (const [f, label] of [[50, '50'], [100, '100'], [200, '200'], [500, '500'], [1000, '1k'], [2000, '2k'], [5000, '5k'], [10000, '10k'], [20000, '20k']]) {
    g.beginPath(); g.moveTo(x(f), upper); g.lineTo(x(f), height - lower); g.stroke();
    if (!narrow || label === '100' || label === '1k' || label === '10k') g.fillText(label, Math.min(x(f) - 6, width - 24), height - 5);
  }
  g.strokeStyle = '#bfa99a';
  g.beginPath();
  for (let i = 0; i < RESPONSE_POINTS; ++i) g.lineTo(x(freqs[i]), y(10 * Math.log10(power[i] + 1e-30)));
  g.stroke();
  g.strokeStyle = '#8a3b12';
  g.lineWidth = 2.5;
  g.beginPath();
  for (let i = 0; i < RESPONSE_POINTS; ++i) g.lineTo(x(freqs[i]), y(smooth[i]));
  g.stroke();
  g.fillStyle = '#1d1b18';
  g.fillText(`gain ${floatText(gain)}, dB`, left + 4, upper + 12);
}

// --- Wiring --------------------------------------------------------------------------------------------

$('file').addEventListener('change', (event) => chooseFile(event.target.files[0]));
for (const type of ['dragenter', 'dragover']) {
  document.addEventListener(type, (event) => { event.preventDefault(); $('drop').classList.add('over'); });
}
document.addEventListener('dragleave', () => $('drop').classList.remove('over'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  $('drop').classList.remove('over');
  chooseFile(event.dataTransfer.files[0]);
});
$('gain-text').addEventListener('input', () => gainChanged(false));
$('gain-text').addEventListener('keydown', (event) => { if (event.key === 'Enter') startRun(); });
$('gain-slider').addEventListener('input', () => {
  $('gain-text').value = $('gain-slider').value;
  gainChanged(true);
});
$('run').addEventListener('click', startRun);
$('cancel').addEventListener('click', cancelRun);
$('play').addEventListener('click', togglePlay);
$('ab').addEventListener('click', () => setHearing(state.hearing === 'after' ? 'before' : 'after'));
$('match').addEventListener('change', levelMatch);
// A and B choose what is heard, space plays and pauses, Escape cancels a run; not while typing a gain.
document.addEventListener('keydown', (event) => {
  if (event.target instanceof HTMLInputElement && event.target.type === 'text') return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.key === 'Escape') cancelRun();
  if ($('result-section').hidden) return;
  if (event.key === 'a' || event.key === 'A') setHearing('before');
  else if (event.key === 'b' || event.key === 'B') setHearing('after');
  else if (event.key === ' ' && !(event.target instanceof HTMLButtonElement || event.target instanceof HTMLInputElement)) {
    event.preventDefault();
    togglePlay();
  }
});
let resizeTimer = 0;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => { drawWaveform(); gainChanged(true); }, 100);
});

createVarno().then((M) => {
  state.engine = M;
  state.response = tapResponse();
  gainChanged(false);
  document.body.dataset.ready = 'true';
});
