// The page's worker: runs the engine over one file, off the page's thread, so the page stays responsive.
// It reads the file into the engine's memory in slices, filters it there in place block by block,
// reporting progress, and hands the result back without a copy (the buffer is transferred). The page
// cancels a run by ending the worker, which frees all of its memory at once.
//
//   page --{file, gainText}--> worker: slices --> engine memory --> varno_web_step ... --> result
//   page <--{progress}-------- worker
//   page <--{result, report, overview} or {refusal}
'use strict';
importScripts('varno_web.js');

const READ_SLICE = 8 * 1024 * 1024;  // bytes read from the file at a time
const FRAMES_PER_STEP = 192000;      // frames filtered between progress reports

const engine = createVarno();

function withText(M, text, use) {
  const size = M.lengthBytesUTF8(text) + 1;
  const at = M._malloc(size);
  M.stringToUTF8(text, at, size);
  try { return use(at); } finally { M._free(at); }
}

async function run(file, gainText) {
  const M = await engine;
  const gain = withText(M, gainText, (at) => {
    const view = M._varno_web_gain(at);
    return { gain: M.HEAPF32[view >> 2], inRange: M.HEAP32[(view >> 2) + 1] !== 0 };
  });
  if (!gain.inRange) {
    postMessage({ kind: 'refusal', text: 'Gain beyond the range of a 32-bit float: ' + gainText });
    return;
  }
  const size = file.size;
  const bytes = M._malloc(Math.max(size, 1));
  if (!bytes) {
    postMessage({ kind: 'refusal', text: 'This browser has no memory for a file this large.' });
    return;
  }
  for (let at = 0; at < file.size; at += READ_SLICE) {
    const slice = new Uint8Array(await file.slice(at, at + READ_SLICE).arrayBuffer());
    M.HEAPU8.set(slice, bytes + at);  // HEAPU8 is read afresh: the memory may have grown
    postMessage({ kind: 'progress', stage: 'reading', share: Math.min(1, (at + slice.length) / file.size) });
  }
  const handle = withText(M, file.name, (name) => M._varno_web_begin(bytes, size, gain.gain, name));
  if (!handle) {
    postMessage({ kind: 'refusal', text: 'This browser has no memory for a file this large.' });
    return;
  }
  const refusal = M.UTF8ToString(M._varno_web_refusal(handle));
  if (refusal) {
    M._varno_web_end(handle);
    M._free(bytes);
    postMessage({ kind: 'refusal', text: refusal });
    return;
  }
  const layout = M.UTF8ToString(M._varno_web_layout(handle));
  postMessage({ kind: 'layout', text: layout });
  for (;;) {
    const share = M._varno_web_step(handle, FRAMES_PER_STEP);
    postMessage({ kind: 'progress', stage: 'filtering', share });
    if (share >= 1) break;
  }
  const reportAt = M._varno_web_report(handle) >> 3;
  const report = Array.from(M.HEAPF64.subarray(reportAt, reportAt + 11));
  const columns = M._varno_web_columns();
  const overviewAt = M._varno_web_overview(handle) >> 2;
  const overview = M.HEAPF32.slice(overviewAt, overviewAt + 3 * columns);
  M._varno_web_end(handle);
  const result = M.HEAPU8.slice(bytes, bytes + size);  // every byte: the audio filtered, the rest as it was
  M._free(bytes);
  postMessage({ kind: 'done', result: result.buffer, report, overview: overview.buffer, columns, gain: gain.gain,
                engineBytes: M.HEAPU8.length },
              [result.buffer, overview.buffer]);
}

onmessage = (event) => {
  run(event.data.file, event.data.gainText).catch((error) => {
    postMessage({ kind: 'refusal', text: 'The page could not process the file: ' + error.message });
  });
};
