// The configuration page: every action is one request of the service's
// local API (POST /api/request), and the service's events arrive on one
// Server-Sent Events stream (GET /api/events).
'use strict';

const TOKEN = document.querySelector('meta[name="norba-token"]').content;
const $ = (id) => document.getElementById(id);
const MAX_CAPTURES = 20;

let current = null;      // the receiver shown
let receivers = [];
let info = null;
let seq = 0;
// Request ids unique to this page among every page the service's front
// serves: a cancel names one of them.
const PAGE = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
let learning = null;     // the id of a record request in progress
let upgrading = false;

// A GET of the service's own routes, with the token.
const get = (path) => fetch(path, {headers: {'X-Norba-Token': TOKEN}});

// A reply read as JSON; an answer that holds none (a body refused as too
// large, a server's error page) or no answer at all, as an error reply, so
// that the page says what happened instead of waiting.
function replyOf(r) {
  return r.json().catch(() => ({error: {code: 'http', message: `the service answered ${r.status} ${r.statusText}`}}));
}

function post(path, body) {
  return fetch(path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Norba-Token': TOKEN},
    body: JSON.stringify(body),
  });
}

// Sends a request of the API to the receiver shown; {id, reply} where
// reply resolves to the service's final reply.
function start(req) {
  req.id = PAGE + '-' + (++seq);
  if (current && !('receiver' in req)) req.receiver = current;
  const reply = post('/api/request', req).then(replyOf,
    () => ({error: {code: 'http', message: 'the service does not answer: is norba serve still running?'}}));
  return {id: req.id, reply};
}
const call = (req) => start(req).reply;
// A command line of the norba command, as 'norba --json ARGS'.
const run = (argv, files) => call(files ? {op: 'run', argv: ['--json', ...argv], files} : {op: 'run', argv: ['--json', ...argv]});

function errorOf(reply) {
  if (reply.error) return reply.error.message || reply.error.code;
  if (reply.exit_status) {
    const err = (reply.events || []).filter((e) => e.stream === 'stderr').map((e) => e.text).join('').trim();
    return err || 'failed (exit status ' + reply.exit_status + ')';
  }
  return null;
}
// The JSON a 'run' printed on its standard output.
function outputOf(reply) {
  const text = (reply.events || []).filter((e) => e.stream === 'stdout').map((e) => e.text).join('');
  try { return JSON.parse(text); } catch (e) { return null; }
}

function say(id, text, kind) {
  const el = $(id);
  el.textContent = text;
  el.className = kind || '';
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') node.className = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (v === true) node.setAttribute(k, '');
    else if (v !== false && v != null) node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function hex(n) { return '0x' + n.toString(16).toUpperCase().padStart(2, '0'); }
function frameText(f) {
  return `${f.protocol} address=${hex(f.address)} command=${hex(f.command)}${f.repeat ? ' (repeat)' : ''}`;
}
function supports(what) { return !!(info && (info.supports || []).includes(what)); }

function base64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
function unbase64(text) {
  const s = atob(text);
  const b = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i);
  return b;
}
function download(name, data, type) {
  const url = URL.createObjectURL(new Blob([data], {type}));
  const a = el('a', {href: url, download: name});
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
async function fileBytes(input) {
  return new Uint8Array(await input.files[0].arrayBuffer());
}

// ---- receivers ----

async function listReceivers() {
  const reply = await call({op: 'list', receiver: undefined});
  receivers = (reply.result && reply.result.receivers) || [];
  const pick = $('receiver');
  pick.replaceChildren(...receivers.map((r) => el('option', {value: r.id}, `${r.id} (${r.state} ${r.version})`)));
  if (!receivers.some((r) => r.id === current)) current = receivers.length ? receivers[0].id : null;
  pick.value = current || '';
  pick.disabled = receivers.length < 2;
  $('none').hidden = receivers.length > 0;
  for (const s of document.querySelectorAll('main section')) s.hidden = !current;
  if (current) await showReceiver();
}

async function showReceiver() {
  const reply = await call({op: 'info'});
  info = reply.result || null;
  const list = $('info-list');
  list.replaceChildren();
  if (!info) {
    list.append(el('dt', {}, 'Error'), el('dd', {class: 'error'}, errorOf(reply)));
    return;
  }
  const rows = [['State', info.state], ['Firmware', info.version], ['SKU', info.sku], ['Build', info.build_type],
    ['Source', info.scm_hash]];
  if (info.upgrade_unfinished) rows.push(['Upgrade', 'unfinished']);
  for (const [k, v] of rows) if (v != null) list.append(el('dt', {}, k), el('dd', {}, String(v)));
  $('supports').textContent = 'Supports: ' + (info.supports || []).join(', ');
  $('learn').hidden = !supports('record');
  $('buttons').hidden = !supports('keys');
  $('format').hidden = !supports('format');
  $('capture').hidden = !supports('capture');
  $('send').hidden = !supports('send-raw') && !supports('send-pronto');
  await Promise.all([showKeys(), showSettings()]);
}

// ---- learned buttons ----

async function showKeys() {
  if (!supports('keys')) return;
  const reply = await call({op: 'keys'});
  const body = $('keys').tBodies[0];
  body.replaceChildren();
  if (!reply.result) { say('keys-status', errorOf(reply), 'error'); return; }
  const byIndex = !String(info.version).startsWith('4.');
  for (const k of reply.result.keys) {
    const kind = k.long_press ? 'long' : k.macro ? 'macro' : 'plain';
    const remove = el('button', {type: 'button', class: 'small danger', 'aria-label': `Delete ${k.name} (#${k.index})`,
      onclick: () => deleteKey(k, byIndex)}, 'Delete');
    body.append(el('tr', {}, el('td', {}, String(k.index)), el('td', {class: 'key'}, k.name || String(k.key)),
      el('td', {}, kind), el('td', {class: 'hash'}, k.hash || ''), el('td', {}, remove)));
  }
  say('keys-status', `${reply.result.count} button${reply.result.count === 1 ? '' : 's'} learned`);
}

async function deleteKey(k, byIndex) {
  // Receivers before firmware 4 forget a stored button by its index; newer
  // ones forget the button pressed on the remote.
  say('keys-status', byIndex ? `Deleting ${k.name}…` : `Press the remote's button for ${k.name} to forget it…`);
  const reply = await call(byIndex ? {op: 'delete', index: k.index} : {op: 'delete', wait: 30});
  const err = errorOf(reply);
  await showKeys();
  say('keys-status', err || 'Deleted', err ? 'error' : 'done');
}

async function format() {
  if (!confirm('Erase every learned button of the receiver? A backup is saved first.')) return;
  const reply = await call({op: 'format'});
  const err = errorOf(reply);
  await Promise.all([showKeys(), addBackup()]);
  say('keys-status', err || 'Formatted; backup: ' + reply.result.backup, err ? 'error' : 'done');
}

// ---- learn ----

async function loadKeyNames() {
  const out = await (await get('/api/keynames')).json();
  if (!out) return;
  const names = [...(out.names || [])];
  for (const group of Object.values(out.characters || {})) names.push(...String(group));
  $('keynames').replaceChildren(...[...new Set(names)].map((n) => el('option', {value: n})));
}

async function learn(event) {
  event.preventDefault();
  const key = $('learn-key').value.trim();
  const req = {op: 'record', key, wait: 30};
  if ($('learn-long').checked) req.long = true;
  if ($('learn-macro').checked) req.macro = true;
  const {id, reply} = start(req);
  learning = id;
  $('learn-start').disabled = true;
  $('learn-cancel').disabled = false;
  say('learn-status', `Waiting: press the remote's button for ${key}…`);
  const r = await reply;
  learning = null;
  $('learn-start').disabled = false;
  $('learn-cancel').disabled = true;
  const err = errorOf(r);
  if (!err) say('learn-status', `Stored ${key} (${r.result.mode})`, 'done');
  else if (r.exit_status === 130) say('learn-status', 'Cancelled; the receiver is back in its normal mode');
  else if (/timed out/.test(err)) say('learn-status', 'Timed out: no button was pressed', 'error');
  else if (/already recorded/.test(err)) say('learn-status', 'Already learned: ' + err, 'error');
  else say('learn-status', err, 'error');
  await showKeys();
}

async function cancelLearn() {
  if (learning) await call({op: 'cancel', target: learning});
}

// ---- settings ----

async function showSettings() {
  const box = $('settings-list');
  const reply = await call({op: 'get'});
  box.replaceChildren();
  if (!reply.result) { say('settings-status', errorOf(reply), 'error'); return; }
  say('settings-status', '');
  const groups = new Map();
  for (const s of reply.result.settings) {
    if (!groups.has(s.name)) groups.set(s.name, []);
    groups.get(s.name).push(s);
  }
  for (const [name, items] of groups) {
    const row = el('div', {class: 'row'});
    for (const s of items) row.append(settingControl(s, items.length > 1));
    box.append(el('div', {class: 'settings-group'}, el('h3', {}, name), row));
  }
}

function settingControl(s, indexed) {
  const label = indexed ? String(s.index) : s.name;
  const id = `set-${s.name}-${s.index == null ? 'x' : s.index}`;
  const apply = async (value) => {
    const req = {op: 'set', name: s.name, value};
    if (s.index != null) req.index = s.index;
    const reply = await call(req);
    const err = errorOf(reply);
    say('settings-status', err || `${s.name}${indexed ? ' ' + s.index : ''} = ${value}`, err ? 'error' : 'done');
    if (err) await showSettings();
  };
  if (typeof s.on === 'boolean') {
    const box = el('input', {type: 'checkbox', role: 'switch', id, checked: s.on,
      onchange: () => apply(box.checked ? 'on' : 'off')});
    return el('label', {}, box, ' ', label);
  }
  const input = el('input', {type: 'number', id, value: s.value, min: 0, max: s.max, step: 1, required: true,
    onchange: () => { if (input.reportValidity()) apply(input.value); }});
  return el('label', {}, label, ' ', input);
}

// ---- backups ----

// The backups the service keeps, newest first, each to download or load.
async function addBackup() {
  const r = await get('/api/backups');
  const list = (await r.json()).backups || [];
  $('backup-list').replaceChildren(...list.map((b) => {
    const href = '/api/backup?name=' + encodeURIComponent(b.name);
    const restore = el('button', {type: 'button', class: 'small', onclick: () => restoreBackup(b.name)}, 'Load');
    return el('li', {class: 'row'}, el('a', {href, download: b.name}, b.name),
      el('span', {}, `${new Date(b.modified * 1000).toLocaleString()}, ${b.size} bytes`), restore);
  }));
  if (!list.length) $('backup-list').append(el('li', {}, 'none yet: format and load take one first'));
}

async function loadConfig(name, bytes) {
  say('backup-status', `Loading ${name}…`);
  const reply = await run(['load', name], [{name, data: base64(bytes)}]);
  const err = errorOf(reply);
  const out = outputOf(reply);
  say('backup-status', err || `Loaded ${name}` + (out && out.backup ? `; backup: ${out.backup}` : ''), err ? 'error' : 'done');
  await Promise.all([showKeys(), addBackup()]);
}

async function restoreBackup(name) {
  if (!confirm(`Load the backup ${name} into ${current}? Its buttons replace the receiver's.`)) return;
  const r = await get('/api/backup?name=' + encodeURIComponent(name));
  if (!r.ok) { say('backup-status', 'the backup cannot be read', 'error'); return; }
  await loadConfig(name, new Uint8Array(await r.arrayBuffer()));
}

async function downloadConfig() {
  const name = `${current}.cfg`;
  const reply = await run(['save', name], [{name, return: true}]);
  const err = errorOf(reply);
  if (err || !reply.files || !reply.files[name]) { say('backup-status', err || 'no configuration came back', 'error'); return; }
  download(name, unbase64(reply.files[name]), 'application/octet-stream');
  say('backup-status', `Downloaded ${name}`, 'done');
}

async function uploadConfig() {
  const input = $('backup-file');
  if (!input.files.length) return;
  const name = input.files[0].name.replace(/[^\w.-]/g, '_') || 'upload.cfg';
  const bytes = await fileBytes(input);
  input.value = '';
  await loadConfig(name, bytes);
}

// ---- capture ----

function zoom() { return Number($('zoom').value); }  // pixels per millisecond
function showZoom() { $('zoom-text').textContent = `${zoom()} px/ms`; }

function waveform(durations) {
  const scale = zoom() / 1000;
  const total = durations.reduce((a, b) => a + b, 0);
  const width = Math.max(200, Math.ceil(total * scale) + 50);
  const NS = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('width', width);
  svg.setAttribute('height', 60);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', `${durations.length} durations over ${(total / 1000).toFixed(1)} ms`);
  const add = (tag, attrs) => {
    const n = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, v);
    svg.append(n);
    return n;
  };
  add('line', {x1: 0, y1: 40, x2: width, y2: 40, class: 'axis'});
  let t = 0;
  durations.forEach((d, i) => {
    if (i % 2 === 0) add('rect', {x: 10 + t * scale, y: 10, width: Math.max(d * scale, 0.5), height: 30, class: 'mark',
      'data-us': d});
    t += d;
  });
  const step = [1, 2, 5, 10, 20, 50, 100].find((s) => s * zoom() >= 50) || 100;
  for (let ms = 0; ms * 1000 <= total; ms += step) {
    add('line', {x1: 10 + ms * zoom(), y1: 40, x2: 10 + ms * zoom(), y2: 44, class: 'axis'});
    add('text', {x: 12 + ms * zoom(), y: 56}).textContent = `${ms} ms`;
  }
  return svg;
}

const captures = [];

function drawCaptures() {
  $('captures').replaceChildren(...captures.map((c, i) => {
    const frames = c.frames.length ? c.frames.map(frameText).join('; ') : 'no frame decoded';
    const save = el('button', {type: 'button', class: 'small', onclick: () => saveCapture(c, i)}, 'Save to .ir file');
    return el('li', {class: 'capture'},
      el('div', {class: 'row'}, el('span', {class: 'frames'}, frames), el('span', {}, `${c.durations.length} durations`), save),
      el('div', {class: 'wave'}, waveform(c.durations)));
  }));
}

function onCapture(e) {
  captures.unshift({durations: e.durations || [], frames: e.frames || []});
  captures.length = Math.min(captures.length, MAX_CAPTURES);
  drawCaptures();
}

async function saveCapture(c, i) {
  const name = prompt('Name of the button in the .ir file', c.frames.length ? `${c.frames[0].protocol}_${hex(c.frames[0].command)}` : `signal_${i + 1}`);
  if (!name) return;
  const body = {name, durations: c.durations};
  const f = c.frames.find((x) => !x.repeat);
  if (f) body.frame = {protocol: f.protocol, address: f.address, command: f.command};
  const r = await post('/api/irfile', body);
  if (!r.ok) { say('send-status', (await r.json()).error.message, 'error'); return; }
  download(`${name.replace(/[^\w.-]/g, '_')}.ir`, await r.text(), 'text/plain');
}

// ---- send ----

function number(text) {
  const t = text.trim();
  return /^0x[0-9a-f]+$/i.test(t) ? parseInt(t, 16) : /^\d+$/.test(t) ? parseInt(t, 10) : NaN;
}

async function sent(reply, what) {
  const err = errorOf(reply);
  say('send-status', err || `Sent ${what}`, err ? 'error' : 'done');
}

async function sendFrame(event) {
  event.preventDefault();
  const protocol = $('send-protocol').value.trim();
  const address = number($('send-address').value);
  const command = number($('send-command').value);
  if (Number.isNaN(address) || Number.isNaN(command)) {
    say('send-status', 'address and command are numbers (decimal or 0x hex)', 'error');
    return;
  }
  await sent(await call({op: 'send', protocol, address, command}), `${protocol} address=${hex(address)} command=${hex(command)}`);
}

async function sendPronto(event) {
  event.preventDefault();
  await sent(await call({op: 'send-pronto', code: $('pronto-code').value.trim()}), 'the Pronto code');
}

let codes = [];
async function loadCodes() {
  const r = await get('/api/codes');
  codes = (await r.json()).files || [];
  $('code-file').replaceChildren(...codes.map((f) => el('option', {value: f.file}, f.file)));
  $('send-code').hidden = codes.length === 0;
  showButtons();
}
function showButtons() {
  const f = codes.find((c) => c.file === $('code-file').value);
  $('code-button').replaceChildren(...(f ? f.buttons : []).map((b) => el('option', {value: b}, b)));
}
async function sendCode(event) {
  event.preventDefault();
  const file = $('code-file').value;
  const button = $('code-button').value;
  const r = await post('/api/send-code', {receiver: current, file, button});
  await sent(await r.json(), `${button} of ${file}`);
}

// ---- upgrade ----

let image = null;

async function judgeImage() {
  const input = $('image-file');
  const report = $('image-report');
  $('upgrade-start').disabled = true;
  image = null;
  if (!input.files.length) return;
  const name = input.files[0].name.replace(/[^\w.-]/g, '_') || 'firmware.bin';
  const bytes = await fileBytes(input);
  const files = [{name, data: base64(bytes)}];
  const header = fetch('/api/image', {method: 'POST', body: bytes,
    headers: {'Content-Type': 'application/octet-stream', 'X-Norba-Token': TOKEN}}).then((r) => r.json());
  const [h, judged] = await Promise.all([header, run(['upgrade', '--dry-run', name], files)]);
  const lines = [];
  if (!h) lines.push('The image cannot be read.');
  else lines.push(...Object.entries(h).filter(([k]) => k !== 'problem' && k !== 'valid')
    .map(([k, v]) => `${k}: ${typeof v === 'object' && v !== null ? JSON.stringify(v) : v}`));
  if (h && !h.valid) lines.push('Not a valid image: ' + h.problem);
  const jerr = errorOf(judged);
  lines.push(jerr ? 'Refused: ' + jerr : 'This receiver accepts the image.');
  report.textContent = lines.join('\n');
  report.hidden = false;
  if (h && h.valid && !jerr) {
    image = {name, files};
    $('upgrade-start').disabled = false;
  }
}

async function upgrade() {
  if (!image || !confirm(`Write ${image.name} to ${current}? Do not unplug the receiver until it ends.`)) return;
  upgrading = true;
  const bar = $('upgrade-progress');
  bar.value = 0;
  bar.hidden = false;
  $('upgrade-start').disabled = true;
  say('upgrade-status', 'Upgrading…');
  const reply = await run(['upgrade', '--yes', image.name], image.files);
  upgrading = false;
  const err = errorOf(reply);
  say('upgrade-status', err || 'Upgrade finished', err ? 'error' : 'done');
  await listReceivers();
}

// ---- events ----

function connect() {
  const source = new EventSource('/api/events');
  source.addEventListener('open', () => {
    $('link').textContent = 'live';
    $('link').className = 'badge ok';
    listReceivers();
  });
  source.onerror = () => {
    $('link').textContent = 'reconnecting…';
    $('link').className = 'badge';
  };
  source.onmessage = (m) => {
    const e = JSON.parse(m.data);
    const id = e.receiver && (e.receiver.id || e.receiver);
    switch (e.event) {
      case 'plugged': case 'unplugged': case 'reenumerated':
        if (!upgrading) listReceivers();
        break;
      case 'capture':
        if (id === current) onCapture(e);
        break;
      case 'progress':
        if (id === current) {
          $('upgrade-progress').hidden = false;
          $('upgrade-progress').value = e.percent;
        }
        break;
      case 'learned': case 'deleted':
        if (id === current && !learning) showKeys();
        break;
    }
  };
}

window.addEventListener('DOMContentLoaded', () => {
  $('receiver').addEventListener('change', () => { current = $('receiver').value; captures.length = 0; drawCaptures(); showReceiver(); });
  $('format').addEventListener('click', format);
  $('learn-form').addEventListener('submit', learn);
  $('learn-cancel').addEventListener('click', cancelLearn);
  $('backup-download').addEventListener('click', downloadConfig);
  $('backup-file').addEventListener('change', uploadConfig);
  $('zoom').addEventListener('input', () => { showZoom(); drawCaptures(); });
  $('capture-clear').addEventListener('click', () => { captures.length = 0; drawCaptures(); });
  $('send-frame').addEventListener('submit', sendFrame);
  $('send-pronto').addEventListener('submit', sendPronto);
  $('send-code').addEventListener('submit', sendCode);
  $('code-file').addEventListener('change', showButtons);
  $('image-file').addEventListener('change', judgeImage);
  $('upgrade-start').addEventListener('click', upgrade);
  showZoom();
  addBackup();
  loadKeyNames();
  loadCodes();
  connect();
});
