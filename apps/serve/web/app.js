// The page of capvox-serve: polls /state.json and asks for changes with POSTs that
// carry the page's token.
'use strict';

const token = document.querySelector('meta[name="capvox-token"]').content;
const $ = (id) => document.getElementById(id);
let state = null;
let lastMessage = null;
let built = '';  // the controls the sliders were made for
const busy = new Set();  // sliders the user is moving: not overwritten by polls

function show(message) { $('message').textContent = message || ''; }

async function post(path, params = {}) {
  try {
    const r = await fetch(path, {
      method: 'POST',
      headers: { 'X-Capvox-Token': token, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(params),
    });
    const reply = await r.json();
    show(reply.error);
    return reply;
  } catch (e) {
    show('The server did not answer: ' + e.message);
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
  $('fps').textContent = s.fps.toFixed(2);
  $('average').textContent = s.averageFps.toFixed(2);
  $('frames').textContent = s.frames;
  $('watching').textContent = s.streams.clients.length + ' of ' + s.streams.max;
  // What the server refused or ended by itself (a recording stopped for want of space).
  const said = s.message ? s.message.error : null;
  if (said && said !== lastMessage) show(said);
  lastMessage = said;
  fillSelect($('device'), s.devices, s.device);
  fillSelect($('input'), s.inputs, s.input);
  $('input').disabled = s.inputs.length === 0;

  const key = s.controls.map((c) => c.name).join(',');
  if (key !== built) { buildControls(s.controls); built = key; }
  for (const c of s.controls) {
    const slider = $('control-' + c.name);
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

  const rec = s.recording;
  $('record').disabled = !!rec;
  $('stop').disabled = !rec;
  $('recording').textContent = rec ? 'Recording to ' + rec.file + ': ' + seconds(rec.seconds) : 'Not recording.';
  $('recording').classList.toggle('on', !!rec);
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

async function poll() {
  try {
    const r = await fetch('/state.json', { cache: 'no-store' });
    state = await r.json();
    render(state);
  } catch (e) {
    show('The server did not answer: ' + e.message);
  }
  setTimeout(poll, 250);
}

$('device').addEventListener('change', (e) => post('/device', { index: e.target.value }));
$('input').addEventListener('change', (e) => post('/input', { index: e.target.value }));
$('reset-all').addEventListener('click', () => post('/control', { name: 'all', reset: 1 }));
$('meter-on').addEventListener('change', (e) => post('/control', { name: 'meter', value: e.target.checked ? 1 : 0 }));
$('record').addEventListener('click', () => post('/record'));
$('stop').addEventListener('click', () => post('/stop'));

// A stream refused (a fifth client) or cut: say so and try again now and then.
$('picture').addEventListener('error', () => {
  const full = state && state.streams.clients.length >= state.streams.max;
  $('stream-note').textContent = full
    ? 'Too many people are watching; the picture comes back when one leaves.'
    : 'The picture stream stopped; trying again.';
  $('stream-note').hidden = false;
  setTimeout(() => { $('stream-note').hidden = true; $('picture').src = '/stream.mjpeg?' + Date.now(); }, 3000);
});

poll();
