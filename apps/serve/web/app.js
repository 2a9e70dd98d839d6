// The page of capvox-serve: polls /state.json and asks for changes with POSTs that
// carry the page's token. When the server or the camera goes away it says so and
// tries again, less often the longer it lasts.
'use strict';

const meta = (name) => document.querySelector(`meta[name="capvox-${name}"]`).content;
const token = meta('token');
const streamKey = meta('stream');
const run = meta('run');
const $ = (id) => document.getElementById(id);
let state = null;
let seenMessage = null;  // the id of the last server message shown (or there at load)
let restarted = false;   // the server now is another run: this page's token is void
let built = '';  // the controls the sliders were made for
const busy = new Set();  // sliders the user is moving: not overwritten by polls
// What is said while the server does not answer: the recording going on when it last
// answered, and its last word as it stopped (the recording it finished), if it had one.
let lastRecording = null, stopping = null;

// 1 s, 2 s, 4 s ... up to `most`, from the number of failures in a row.
const backOff = (failures, most = 10000) => Math.min(most, 1000 * 2 ** Math.max(0, failures - 1));

// A message with the time it came, and how often it came in a row, so that the same
// failure twice is seen (and announced) twice.
let shown = null, repeats = 0;
function show(message) {
  repeats = message && message === shown ? repeats + 1 : 1;
  shown = message || null;
  $('message').textContent = message
    ? new Date().toLocaleTimeString() + ': ' + message + (repeats > 1 ? ` (${repeats} times)` : '')
    : '';
}

function banner(text, reload = false) {
  $('banner').hidden = !text;
  $('banner-text').textContent = text || '';
  $('reload').hidden = !reload;
}

function noteRestart() {
  restarted = true;
  banner('capvox-serve was started again since this page was loaded; reload the page to go on.', true);
}

async function post(path, params = {}) {
  try {
    const r = await fetch(path, {
      method: 'POST',
      headers: { 'X-Capvox-Token': token, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(params),
    });
    const reply = await r.json();
    if (r.status === 403 && state && state.run !== run) noteRestart();
    show(reply.error || reply.note);
    return reply;
  } catch (e) {
    show('capvox-serve did not answer; is it still running?');
    return { error: String(e) };
  }
}

function fillSelect(select, names, selected) {
  const key = JSON.stringify(names);
  if (select.dataset.names !== key) {
    select.replaceChildren(...names.map((n, i) => new Option(n, String(i))));
    select.dataset.names = key;
  }
  if (document.activeElement !== select) select.value = String(selected);
}

// Sends a slider's value at most every 80 ms while it moves, and the last one after.
function throttled(send, ms = 80) {
  let timer = null, pending = null;
  const flush = () => {
    timer = null;
    if (pending === null) return;
    const v = pending;
    pending = null;
    send(v);
    timer = setTimeout(flush, ms);
  };
  return (value) => {
    if (timer) { pending = value; return; }
    send(value);
    timer = setTimeout(flush, ms);
  };
}

function buildControls(controls) {
  const box = $('controls');
  box.replaceChildren();
  for (const c of controls) {
    const row = document.createElement('div');
    row.className = 'control';
    const label = document.createElement('label');
    label.textContent = c.label;
    label.htmlFor = 'control-' + c.name;
    const slider = document.createElement('input');
    Object.assign(slider, { type: 'range', id: 'control-' + c.name, min: 0, max: c.max, step: 1, value: c.value });
    slider.dataset.control = c.name;
    const out = document.createElement('output');
    out.id = 'value-' + c.name;
    out.textContent = c.value;
    const reset = document.createElement('button');
    reset.type = 'button';
    reset.textContent = 'Reset';
    reset.title = 'Back to the default, ' + (c.default ?? 'none');
    reset.disabled = c.default === null;
    const send = throttled((v) => post('/control', { name: c.name, value: v }));
    slider.addEventListener('pointerdown', () => busy.add(c.name));
    slider.addEventListener('pointerup', () => setTimeout(() => busy.delete(c.name), 500));
    slider.addEventListener('input', () => { out.textContent = slider.value; send(slider.value); });
    slider.addEventListener('change', () => post('/control', { name: c.name, value: slider.value }));
    reset.addEventListener('click', () => post('/control', { name: c.name, reset: 1 }));
    row.append(label, slider, out, reset);
    box.append(row);
  }
}

function seconds(s) { return s.toFixed(1) + ' s'; }

function render(s) {
  $('fps').textContent = s.stalled ? '-' : s.fps.toFixed(2);
  $('average').textContent = s.averageFps.toFixed(2);
  $('frames').textContent = s.frames;
  $('watching').textContent = s.streams.clients.length + ' of ' + s.streams.max;
  // What the server ended by itself (a recording stopped for want of space): shown
  // once by each page open when it happens, not by pages opened after.
  const id = s.message ? s.message.id : 0;
  if (seenMessage !== null && id > seenMessage) show(s.message.error);
  seenMessage = id;
  const camera = s.lost || s.devices[s.device] || 'in use';
  if (s.run !== run) noteRestart();
  else if (s.lost) banner(`The camera ${camera} was lost (unplugged?); no picture for ${Math.round(s.sinceFrame)} s.`);
  else if (s.stalled) banner(`The camera ${camera} has sent no picture for ${Math.round(s.sinceFrame)} s; waiting for it.`);
  else banner(null);
  fillSelect($('device'), s.devices, s.device);
  fillSelect($('input'), s.inputs, s.input);
  $('device').disabled = false;
  $('input').disabled = s.inputs.length === 0;

  const key = s.controls.map((c) => c.name).join(',');
  if (key !== built) { buildControls(s.controls); built = key; }
  // Nothing to reset: a clip has no image controls, a camera may have no defaults.
  $('no-controls').hidden = s.controls.length > 0;
  $('reset-all').hidden = s.controls.length === 0;
  $('reset-all').disabled = s.controls.every((c) => c.default === null);
  for (const c of s.controls) {
    const slider = $('control-' + c.name);
    if (slider) {
      slider.disabled = false;
      slider.parentElement.querySelector('button').disabled = c.default === null;
    }
    if (slider && !busy.has(c.name) && document.activeElement !== slider) {
      slider.value = c.value;
      $('value-' + c.name).textContent = c.value;
    }
  }

  $('no-sound').hidden = !!s.sound;
  $('meter').hidden = !s.sound;
  $('meter-on').parentElement.hidden = !s.sound;
  if (s.sound) {
    $('meter-bar').style.width = (100 * s.sound.level / 255).toFixed(1) + '%';
    // The colours stay where they are on the scale however far the bar reaches.
    if (s.sound.level > 0) $('meter-bar').style.backgroundSize = (25500 / s.sound.level).toFixed(1) + '% 100%';
    $('meter').setAttribute('aria-valuenow', s.sound.level);
    if (document.activeElement !== $('meter-on')) $('meter-on').checked = s.sound.meter;
  }
  $('meter-on').disabled = false;

  const rec = s.recording;
  $('record').disabled = !!rec;
  $('codec').disabled = !!rec;
  $('stop').disabled = !rec;
  $('recording').textContent = rec ? 'Recording to ' + rec.file + ': ' + seconds(rec.seconds) : 'Not recording.';
  $('recording').classList.toggle('on', !!rec);
  lastRecording = rec;
  const list = $('recordings');
  if (list.childElementCount !== s.recordings.length) {
    list.replaceChildren(...s.recordings.map((r) => {
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = '/recordings/' + encodeURIComponent(r.file);
      a.download = r.file;
      a.textContent = r.file;
      li.append(a, ' (' + seconds(r.seconds) + ', ' + (r.bytes / 1e6).toFixed(1) + ' MB)');
      return li;
    }));
  }
}

// The server is gone (or stopping): nothing can be asked of it, and what it records
// is not known, only what it last said.
function gone() {
  for (const e of document.querySelectorAll('aside select, aside button, aside input')) e.disabled = true;
  const r = $('recording');
  r.classList.remove('on');
  if (stopping && stopping.finished)
    r.textContent = stopping.kept
      ? `capvox-serve stopped; the recording to ${stopping.finished} was finished by it.`
      : `capvox-serve stopped; the recording to ${stopping.finished} held no frame and was not kept.`;
  else if (stopping) r.textContent = 'capvox-serve stopped; it was not recording.';
  else if (lastRecording)
    r.textContent = `capvox-serve does not answer: whether the recording to ${lastRecording.file} goes on, ` +
                    'or was finished, is unknown.';
  else r.textContent = 'capvox-serve does not answer: whether it records is unknown.';
}

let pollFailures = 0;
async function poll() {
  try {
    const r = await fetch('/state.json', { cache: 'no-store' });
    state = await r.json();
    const back = pollFailures > 0;
    pollFailures = 0;
    render(state);
    stopping = state.stopping || null;
    if (stopping) { gone(); if (!restarted) banner('capvox-serve is stopping.'); }
    // Back after the server was away: the picture stream is asked for again.
    if (back && !restarted) startStream();
  } catch (e) {
    pollFailures++;
    const wait = backOff(pollFailures);
    // One poll lost (a kept connection the server closed as it was reused) is no news.
    if (pollFailures >= 2) { $('fps').textContent = '-'; gone(); }
    if (!restarted && pollFailures >= 2)
      banner(`capvox-serve does not answer (stopped, or the network is down); trying again in ${Math.round(wait / 1000)} s.`);
    setTimeout(poll, wait);
    return;
  }
  setTimeout(poll, 250);
}

$('device').addEventListener('change', (e) => post('/device', { index: e.target.value }));
$('input').addEventListener('change', (e) => post('/input', { index: e.target.value }));
$('reset-all').addEventListener('click', () => post('/control', { name: 'all', reset: 1 }));
$('meter-on').addEventListener('change', (e) => post('/control', { name: 'meter', value: e.target.checked ? 1 : 0 }));
$('record').addEventListener('click', () => post('/record', { codec: $('codec').value }));
$('stop').addEventListener('click', () => post('/stop'));

// The picture. A stream refused (too many watching) or cut is asked for again after
// a back-off; this page's key takes back the slot its earlier stream held.
let streamFailures = 0, streamTimer = null;
function startStream() {
  clearTimeout(streamTimer);
  streamTimer = null;
  $('picture').src = '/stream.mjpeg?key=' + encodeURIComponent(streamKey) + '&n=' + Date.now();
}
$('picture').addEventListener('load', () => {
  streamFailures = 0;
  $('stream-note').hidden = true;
});
$('picture').addEventListener('error', async () => {
  if (streamTimer) return;
  streamFailures++;
  let s = null;
  try { s = await (await fetch('/state.json', { cache: 'no-store' })).json(); } catch { /* the poll says so */ }
  if (s && s.run !== run) { noteRestart(); return; }
  const wait = backOff(streamFailures, 15000);
  const full = s && s.streams.clients.length >= s.streams.max;
  $('stream-note').textContent = !s
    ? 'No picture: capvox-serve does not answer.'
    : full
      ? `Too many are watching (${s.streams.max} at most); trying again in ${Math.round(wait / 1000)} s.`
      : `The picture stream stopped; trying again in ${Math.round(wait / 1000)} s.`;
  $('stream-note').hidden = false;
  streamTimer = setTimeout(startStream, wait);
});
$('reload').addEventListener('click', () => location.reload());

startStream();
poll();
