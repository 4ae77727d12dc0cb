// The page of `kestro panel`: follows the server's event stream and draws what it carries.
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import './panel.css';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);

async function api(path, options = {}) {
  const headers = Object.assign({ 'X-Kestro-Token': token }, options.headers || {});
  const res = await fetch(path, Object.assign({}, options, { headers }));
  let body = {};
  try { body = await res.json(); } catch (e) { body = { error: res.statusText }; }
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

const text = (id, value) => { const e = $(id); if (e) e.textContent = value; };
const qty = (v) => (v && typeof v === 'object' ? `${v.value} ${v.unit}`.trim() : v === undefined ? '-' : String(v));
const clock = (s) => new Date(s * 1000).toLocaleTimeString();

// ---- tabs -------------------------------------------------------------------------------
document.querySelectorAll('nav button').forEach((b) => b.addEventListener('click', () => {
  document.querySelectorAll('nav button').forEach((x) => x.classList.toggle('active', x === b));
  document.querySelectorAll('.tab').forEach((t) => t.classList.toggle('active', t.id === `tab-${b.dataset.tab}`));
  if (b.dataset.tab === 'live') { heatPlot.setSize(plotSize($('heat-plot'))); rttPlot.setSize(plotSize($('rtt-plot'))); }
}));

// ---- plots ------------------------------------------------------------------------------
const plotSize = (el) => ({ width: Math.max(300, el.clientWidth || el.parentElement.clientWidth - 30), height: 220 });
const heat = [[], [], []];
const HEAT_SECONDS = 10 * 60;
const heatPlot = new uPlot({
  ...plotSize($('heat-plot')),
  series: [{}, { label: 'anode %', stroke: '#c0392b', width: 2 }, { label: 'housing %', stroke: '#1d6fd1', width: 2 }],
  scales: { y: { range: [0, 100] } },
  axes: [{}, { label: '%' }],
}, heat, $('heat-plot'));

const RTT_LABELS = [];
const rttPlot = new uPlot({
  ...plotSize($('rtt-plot')),
  series: [{}, { label: 'round trips', fill: '#1d6fd1aa', stroke: '#1d6fd1', paths: uPlot.paths.bars({ size: [0.7] }), points: { show: false } }],
  scales: { x: { time: false } },
  axes: [{ values: (u, splits) => splits.map((i) => RTT_LABELS[i] || '') , space: 40 }, { label: 'count' }],
}, [[], []], $('rtt-plot'));

let packetPlot = null;

// ---- live view --------------------------------------------------------------------------
function onStatus(s) {
  const link = s.link || {};
  $('link').textContent = link.communication ? 'link ok' : 'link down';
  $('link').className = `badge ${link.communication ? 'ok' : 'down'}`;
  text('link-text', link.text || '');
  text('communication', link.communication ? 'ok' : 'down');
  if (s.state) text('state', `${s.state.value} (${s.state.meaning})`);
  if (s.libraryMode) text('library-mode', `${s.libraryMode.value} (${s.libraryMode.meaning})`);
  const r = s.radiography || {};
  text('kv', r.kv ? r.kv.value : '-');
  text('ma', qty(r.ma)); text('ms', qty(r.ms)); text('mas', qty(r.mas));
  text('focus', r.focus === undefined ? '-' : r.focus);
  text('technique', r.technique === undefined ? '-' : r.technique);
  const f = s.fluoroscopy || {};
  text('fluo-kv', qty(f.kv)); text('fluo-ma', qty(f.ma)); text('fluo-pps', qty(f.pps));
  text('fluo-acc', qty(f.accumulated)); text('fluo-int', qty(f.integral));
  const p = s.postExposure || {};
  text('post-mas', qty(p.mas)); text('post-ms', qty(p.ms));
  text('power', qty(s.power));
  const h = s.heat || {};
  if (h.anode !== undefined) {
    heat[0].push(s.time); heat[1].push(h.anode); heat[2].push(h.housing === undefined ? null : h.housing);
    while (heat[0].length && heat[0][0] < s.time - HEAT_SECONDS) heat.forEach((a) => a.shift());
    heatPlot.setData(heat);
    $('heat-plot').dataset.points = String(heat[0].length);
    text('heat-now', `anode ${h.anode} %, housing ${h.housing === undefined ? '-' : h.housing} %`);
  }
}

// The exposure handshake as the notifications tell it.
const HANDSHAKE = { '2,2': 'preparing', '2,3': 'ready to expose', '1,2': 'exposing', '1,1': 'exposure ended',
  '2,1': 'idle', '3,2': 'fluoroscopy prepared', '4,2': 'fluoroscopy on', '4,1': 'fluoroscopy off', '3,1': 'idle' };
function onNotification(n) {
  const step = HANDSHAKE[`${n.wParam},${n.lParam}`];
  if (step) { text('handshake', step); $('handshake').className = step === 'exposing' || step === 'fluoroscopy on' ? 'on' : ''; }
  const li = document.createElement('li');
  li.textContent = `${clock(n.time)}  (${n.wParam}, ${n.lParam}) ${n.meaning}${n.errorText ? ': ' + n.errorText : ''}`;
  if (n.errorText !== undefined) li.className = 'err';
  const list = $('notifications');
  list.insertBefore(li, list.firstChild);
  while (list.children.length > 200) list.removeChild(list.lastChild);
}

function onError(e) {
  $('error').className = 'error';
  text('error-code', `${e.kind} ${e.code}${e.text ? ':' : ''}`);
  text('error-text', `${e.text || ''} (${clock(e.time)})`);
}

function onStats(s) {
  const rows = [['frames sent', s.framesSent], ['acknowledged', s.acknowledged], ['timed out', s.timedOut],
    ['retried', s.retried], ['NAKs', s.naks], ['checksum errors', s.checksumErrors], ['resynchronisations', s.resyncs],
    ['dropped units', s.droppedUnits], ['late answers', s.lateAnswers], ['reconnections', s.reconnections]];
  $('stats').innerHTML = '';
  for (const [label, value] of rows) {
    const tr = $('stats').insertRow();
    const th = document.createElement('th');
    th.textContent = label;
    tr.appendChild(th);
    tr.insertCell().textContent = value;
  }
  RTT_LABELS.length = 0;
  s.roundTrip.forEach((b) => RTT_LABELS.push(b.bucket));
  rttPlot.setData([s.roundTrip.map((_, i) => i), s.roundTrip.map((b) => b.count)]);
  $('rtt-plot').dataset.total = String(s.roundTrip.reduce((a, b) => a + b.count, 0));
}

// ---- trace ------------------------------------------------------------------------------
const traceLines = [];
function traceMatches(l, filter) {
  if (!filter) return true;
  const f = filter.toLowerCase();
  return `${l.time} ${l.direction} ${l.text} ${l.errorText || ''}`.toLowerCase().includes(f);
}
function traceRow(l) {
  const div = document.createElement('div');
  const mark = l.direction === 'sent' ? '>' : l.direction === 'received' ? '<' : ' ';
  div.className = l.error !== undefined ? 'err' : l.direction;
  div.textContent = `${l.time || ''.padEnd(23)}  ${mark} ${l.text}${l.error !== undefined ? `   [error ${l.error}${l.errorText ? ': ' + l.errorText : ''}]` : ''}`;
  return div;
}
function redrawTrace() {
  const filter = $('trace-filter').value.trim();
  const pre = $('trace');
  pre.innerHTML = '';
  for (const l of traceLines) if (traceMatches(l, filter)) pre.appendChild(traceRow(l));
  if ($('trace-follow').checked) pre.scrollTop = pre.scrollHeight;
}
function onTrace(t) {
  text('trace-file', t.file);
  const filter = $('trace-filter').value.trim();
  const pre = $('trace');
  for (const l of t.lines) {
    traceLines.push(l);
    if (traceMatches(l, filter)) pre.appendChild(traceRow(l));
  }
  const excess = traceLines.length - 5000;
  if (excess > 0) { traceLines.splice(0, excess); redrawTrace(); }
  if ($('trace-follow').checked) pre.scrollTop = pre.scrollHeight;
}
$('trace-filter').addEventListener('input', redrawTrace);

// ---- transfers --------------------------------------------------------------------------
function onProgress(p) {
  const pct = p.total > 0 ? Math.round((100 * p.done) / p.total) : 0;
  $('progress-bar').style.width = `${pct}%`;
  $('progress-bar').dataset.done = String(p.done);
  const left = p.done > 0 && p.done < p.total ? Math.round((p.elapsedMs * (p.total - p.done)) / p.done / 1000) : 0;
  text('progress-text', `${p.operation}: ${p.done}/${p.total} records, ${p.section} ` +
    `(section ${p.sectionNumber}/${p.sectionCount}), ${Math.round(p.elapsedMs / 1000)} s elapsed, ${left} s left`);
}
function onTransfer(t) {
  const out = t.operation === 'export' ? $('export-result') : $('import-result');
  out.innerHTML = '';
  const div = document.createElement('div');
  div.id = t.operation === 'export' ? 'export-state' : 'import-state';
  div.textContent = `${t.operation}: ${t.state}${t.message ? ' (' + t.message + ')' : ''}`;
  out.appendChild(div);
  if (t.download) {
    const a = document.createElement('a');
    a.id = 'export-download';
    a.href = t.download;
    a.textContent = 'download the exported file';
    a.setAttribute('download', '');
    out.appendChild(a);
  }
  $('export-start').disabled = t.state === 'running';
}
$('export-start').addEventListener('click', async () => {
  try { await api('/api/export', { method: 'POST' }); } catch (e) { text('export-result', e.message); }
});

let checkedImport = null;
$('import-check').addEventListener('click', async () => {
  const file = $('import-file').files[0];
  if (!file) return text('import-result', 'choose a file first');
  const form = new FormData();
  form.append('file', file);
  try {
    const c = await api('/api/import/check', { method: 'POST', body: form });
    checkedImport = c.ok ? c : null;
    $('import-result').innerHTML = '';
    const p = document.createElement('p');
    p.id = 'import-check-result';
    p.textContent = c.ok ? `${c.name}: a complete generator data file (${c.size} bytes)` : `${c.name}: refused: ${c.problem}`;
    $('import-result').appendChild(p);
    if (c.ok) {
      const b = document.createElement('button');
      b.textContent = `Import into the generator (${$('import-kind').value})`;
      b.addEventListener('click', async () => {
        if (!window.confirm(`Write ${c.name} into the generator (${$('import-kind').value})? This changes the generator's stored configuration.`)) return;
        try { await api(`/api/import?id=${encodeURIComponent(checkedImport.id)}&kind=${$('import-kind').value}`, { method: 'POST' }); } catch (e) { text('import-result', e.message); }
      });
      $('import-result').appendChild(b);
    }
  } catch (e) { text('import-result', e.message); }
});

// ---- captures ---------------------------------------------------------------------------
function onCapture(c) {
  if (!c.available) { text('capture-state', 'this library cannot capture'); return; }
  const size = c.size === undefined ? '' : `, ${c.size} bytes`;
  $('capture-state').dataset.running = c.running ? '1' : '0';
  text('capture-state', c.running ? `running: ${c.file}${size}` : c.file ? `stopped: ${c.file}${size}` : 'no capture');
  $('capture-start').disabled = c.running;
  $('capture-stop').disabled = !c.running;
  const out = $('capture-result');
  const link = $('capture-download');
  if (c.download && (!link || link.getAttribute('href') !== c.download)) {
    out.innerHTML = '';
    const a = document.createElement('a');
    a.id = 'capture-download';
    a.href = c.download;
    a.textContent = `download ${c.name}`;
    a.setAttribute('download', '');
    out.appendChild(a);
  } else if (!c.download && link) {
    out.innerHTML = '';
  }
}
$('capture-start').addEventListener('click', async () => {
  const name = $('capture-name').value.trim();
  if (!name) return text('capture-result', 'name the capture first');
  try { onCapture(await api(`/api/capture/start?name=${encodeURIComponent(name)}`, { method: 'POST' })); } catch (e) { text('capture-result', e.message); }
});
$('capture-stop').addEventListener('click', async () => {
  try { onCapture(await api('/api/capture/stop', { method: 'POST' })); } catch (e) { text('capture-result', e.message); }
});

// ---- service console (with --allow-writes) -----------------------------------------------
function onConsole(c) {
  const running = c.state === 'running';
  if (c.state !== 'failed') {
    const pct = c.total > 0 ? Math.min(100, Math.round((100 * c.done) / c.total)) : running ? 0 : 100;
    $('console-bar').style.width = `${pct}%`;
    $('console-bar').dataset.done = String(c.done);
  }
  text('console-progress', c.total > 0 ? `${c.operation}: ${c.done}/${c.total} bytes` : `${c.operation}: ${c.done} bytes`);
  const out = $('console-result');
  out.innerHTML = '';
  const div = document.createElement('div');
  div.id = 'console-state';
  div.textContent = `${c.operation}: ${c.state}${c.message ? ' (' + c.message + ')' : ''}`;
  out.appendChild(div);
  if (c.download) {
    const a = document.createElement('a');
    a.id = 'console-download';
    a.href = c.download;
    a.textContent = 'download the received file';
    a.setAttribute('download', '');
    out.appendChild(a);
  }
  ['console-upload-struct', 'console-upload-data', 'console-param-send'].forEach((id) => { $(id).disabled = running; });
}
$('console-check').addEventListener('click', async () => {
  const file = $('console-file').files[0];
  const out = $('console-check-result');
  if (!file) return text('console-check-result', 'choose a file first');
  const form = new FormData();
  form.append('file', file);
  try {
    const c = await api('/api/console/check', { method: 'POST', body: form });
    out.innerHTML = '';
    const p = document.createElement('p');
    p.id = 'console-check-text';
    p.textContent = c.ok ? `${c.name}: ${c.size} bytes in ${c.blocks} blocks${c.endMark ? ', ends with the end mark' : ', no end mark (the download ends at the end of the file)'}`
      : `${c.name}: refused: ${c.problem}`;
    out.appendChild(p);
    if (!c.ok) return;
    const b = document.createElement('button');
    b.id = 'console-download-start';
    b.textContent = `Download to the console (operation ${$('console-op').value})`;
    b.addEventListener('click', async () => {
      const op = $('console-op').value;
      if (!window.confirm(`Download ${c.name} to the service console (operation ${op})? This changes the console.`)) return;
      try { await api(`/api/console/download?id=${encodeURIComponent(c.id)}&op=${op}`, { method: 'POST' }); } catch (e) { text('console-result', e.message); }
    });
    out.appendChild(b);
  } catch (e) { text('console-check-result', e.message); }
});
for (const [id, kind, name] of [['console-upload-struct', 'struct', 'AprStruct.bin'], ['console-upload-data', 'data', 'AprData.bin']]) {
  $(id).addEventListener('click', async () => {
    if (!window.confirm(`Upload ${name} from the service console?`)) return;
    try { await api(`/api/console/upload?kind=${kind}`, { method: 'POST' }); } catch (e) { text('console-result', e.message); }
  });
}

$('console-param-send').addEventListener('click', async () => {
  const op = $('console-param-op').value;
  const param = Number($('console-param').value);
  if (!Number.isInteger(param) || param < 0 || param > 255) return text('console-result', 'the parameter is a byte 0..255');
  if (!window.confirm(`Send the parameter frame of operation ${op} with the byte ${param} to the service console? This changes the console.`)) return;
  try { await api(`/api/console/parameter?op=${op}&param=${param}`, { method: 'POST' }); } catch (e) { text('console-result', e.message); }
});

// ---- packets ----------------------------------------------------------------------------
function hexDump(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    const row = bytes.slice(i, i + 16);
    const hex = row.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
    const ascii = row.map((b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${i.toString(16).padStart(4, '0')}  ${hex.padEnd(48)}  ${ascii}`);
  }
  return lines.join('\n');
}
function showPacket(p) {
  text('packet-status', `${p.number} ${p.name}, parameter ${p.index}: ${p.bytes.length} bytes`);
  text('packet-hex', hexDump(p.bytes));
  const table = $('packet-fields');
  table.innerHTML = '';
  if (packetPlot) { packetPlot.destroy(); packetPlot = null; }
  for (const f of p.fields) {
    const tr = table.insertRow();
    const th = document.createElement('th');
    th.textContent = f.name;
    tr.appendChild(th);
    const td = tr.insertCell();
    if (Array.isArray(f.value) && Array.isArray(f.value[0])) {
      // A curve: value pairs, drawn.
      td.textContent = f.value.map((v) => `${v[0]}: ${v[1]}`).join(', ');
      packetPlot = new uPlot({ ...plotSize($('packet-plot')), scales: { x: { time: false } },
        series: [{ label: 'kV' }, { label: f.name, stroke: '#c0392b', width: 2 }] },
      [f.value.map((v) => v[0]), f.value.map((v) => v[1])], $('packet-plot'));
    } else if (Array.isArray(f.value)) {
      // A table: six values a row.
      const inner = document.createElement('table');
      inner.className = 'values';
      for (let i = 0; i < f.value.length; i += 6) {
        const r = inner.insertRow();
        f.value.slice(i, i + 6).forEach((v) => { r.insertCell().textContent = v; });
      }
      td.appendChild(inner);
    } else {
      td.textContent = f.value;
    }
  }
}
$('packet-read').addEventListener('click', async () => {
  text('packet-status', 'reading...');
  try { showPacket(await api(`/api/packet?n=${$('packet-number').value}&index=${encodeURIComponent($('packet-index').value)}`)); } catch (e) { text('packet-status', e.message); }
});
$('packet-write').addEventListener('click', async () => {
  const n = $('packet-number').value, index = $('packet-index').value, hex = $('packet-write-hex').value.trim();
  if (!hex) return;
  if (!window.confirm(`Write ${hex} into packet ${n} (parameter ${index}) of the generator?`)) return;
  try { showPacket(await api(`/api/packet?n=${n}&index=${encodeURIComponent(index)}&hex=${encodeURIComponent(hex)}`, { method: 'POST' })); } catch (e) { text('packet-status', e.message); }
});

// ---- value sets (with --allow-writes) ---------------------------------------------------
document.querySelectorAll('input[data-set]').forEach((input) => input.addEventListener('keydown', async (ev) => {
  if (ev.key !== 'Enter' || !input.value.trim()) return;
  const name = input.dataset.set, value = input.value.trim();
  if (!window.confirm(`Set ${name} to ${value} at the generator?`)) return;
  try {
    const r = await api(`/api/set?name=${encodeURIComponent(name)}&value=${encodeURIComponent(value)}`, { method: 'POST' });
    text('set-result', r.accepted ? `${r.name} set to ${r.value}` : r.message);
    input.value = '';
  } catch (e) { text('set-result', e.message); }
}));
$('mode-select').addEventListener('change', async () => {
  const v = $('mode-select').value;
  if (!window.confirm(`Switch the library to mode ${v}?`)) return;
  try { await api(`/api/mode?value=${v}`, { method: 'POST' }); } catch (e) { text('set-result', e.message); }
});

// ---- start ------------------------------------------------------------------------------
async function start() {
  const info = await api('/api/info');
  document.body.classList.toggle('read-only', !info.allowWrites);
  $('writes').textContent = info.allowWrites ? 'writes allowed' : 'read-only';
  $('writes').className = `badge ${info.allowWrites ? 'warn' : ''}`;
  text('console-port', info.console ? `on ${info.console}` : '(no console port: --console-device PATH)');
  for (const p of info.packets) {
    const o = document.createElement('option');
    o.value = p.number;
    o.textContent = `${p.number} ${p.name} (parameter: ${p.parameter})`;
    $('packet-number').appendChild(o);
  }
  const events = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
  const handlers = { status: onStatus, notification: onNotification, error: onError, stats: onStats,
    trace: onTrace, progress: onProgress, transfer: onTransfer, capture: onCapture, console: onConsole };
  events.onmessage = (m) => {
    const e = JSON.parse(m.data);
    if (handlers[e.type]) handlers[e.type](e);
  };
  events.onerror = () => { $('link').textContent = 'panel unreachable'; $('link').className = 'badge down'; };
  document.body.dataset.ready = '1';
}
start().catch((e) => { document.body.textContent = `kestro panel: ${e.message}`; });
