// The status page: polls /api/state about four times a second and shows the
// players on a map and in a table, the event log, the traffic, what players
// say, the ban list and the moderation panel (the join code, the players
// waiting in the lobby, the mutes); sends messages, kicks, mutes, bans,
// admits and lifts; edits the welcome and the announcements with a preview
// of what players receive.
//
// Everything a game client chose (names, event text) reaches the page only
// through textContent, element properties or canvas fillText, never as HTML.
'use strict';

(() => {
  const POLL_MS = 250;
  const TRAFFIC_SECONDS = 300;  // the chart shows the last five minutes
  const POLL_MS_MAX = 2000;      // the slowest retry while the server is away
  const REQUEST_TIMEOUT_MS = 3000;
  const LOG_KEEP = 500;          // event-log rows kept in the page
  const CHAT_KEEP = 300;         // chat lines kept in the page
  const PLANES = { xy: ['x', 'y'], xz: ['x', 'z'], yz: ['y', 'z'] };

  const $ = (id) => document.getElementById(id);
  const el = (tag, className, text) => {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  // ---- State from the server ---------------------------------------------

  const model = {
    state: null,        // the last /api/state document
    token: '',
    traffic: [],       // points of the last five minutes, oldest first
    trafficAfter: 0,   // time of the newest point the page has
    range: 350,
    players: [],        // the last player list
    lastEventSeq: 0,
    selected: null,     // selected slot, or null
    connected: false,
    failures: 0,
    lastAnswer: 0,      // Date.now() of the last state the server sent
    lastChatSeq: 0,
    // A ban or unban (a mute or unmute) was answered: say if the file write fails.
    checkSaved: { bans: false, mutes: false },
  };

  // Every request goes to the page's origin without the user name and
  // password: a page opened as http://user:password@host/ has them in its
  // address, and a fetch of a relative path would carry them and fail. The
  // browser answers the server's password question from what it remembers.
  const api = (path) => new URL(path, window.location.origin).href;

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  // A player is drawn only when all three coordinates are finite numbers.
  const placed = (p) => p.position && isNum(p.position.x) && isNum(p.position.y) && isNum(p.position.z);

  function playerColour(slot) {
    const hue = (slot * 137.508) % 360;  // golden angle: neighbours differ
    return `hsl(${hue.toFixed(0)}, 75%, 62%)`;
  }

  // ---- Formatting ----------------------------------------------------------

  function fmtNumber(v, digits) {
    return isNum(v) ? v.toFixed(digits) : 'not finite';
  }
  function fmtPosition(pos) {
    if (!pos) return '—';
    return `${fmtNumber(pos.x, 1)}, ${fmtNumber(pos.y, 1)}, ${fmtNumber(pos.z, 1)}`;
  }
  function fmtDuration(s) {
    if (!isNum(s)) return '–';
    s = Math.floor(s);
    const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60, sec = s % 60;
    const two = (n) => String(n).padStart(2, '0');
    return (d ? `${d}d ` : '') + `${two(h)}:${two(m)}:${two(sec)}`;
  }
  function fmtBytes(n) {
    if (!isNum(n)) return '–';
    if (n < 1024) return `${n} B`;
    if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
    if (n < 1024 ** 3) return `${(n / 1024 / 1024).toFixed(1)} MiB`;
    return `${(n / 1024 ** 3).toFixed(2)} GiB`;
  }
  // Three significant figures at most, from hundredths of a millisecond.
  function fmtMillis(v) {
    if (!isNum(v)) return '–';
    return `${v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0)} ms`;
  }
  function fmtShare(v) {
    return isNum(v) ? `${(v * 100).toFixed(1)} %` : '–';
  }
  function fmtLocalTime(epochSeconds) {
    if (!isNum(epochSeconds)) return '–';
    return new Date(epochSeconds * 1000).toLocaleString();
  }
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // ---- Polling -------------------------------------------------------------

  async function fetchState() {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    try {
      const response = await fetch(api(`/api/state?events_after=${model.lastEventSeq}&traffic_after=${model.trafficAfter}&chat_after=${model.lastChatSeq}`), {
        cache: 'no-store', signal: controller.signal,
      });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      return await response.json();
    } finally {
      clearTimeout(timer);
    }
  }

  async function poll() {
    let delay = POLL_MS;
    try {
      const state = await fetchState();
      model.failures = 0;
      setConnected(true, '');
      apply(state);
    } catch (err) {
      model.failures += 1;
      setConnected(false, err && err.name === 'AbortError' ? 'no answer' : String(err && err.message || err));
      delay = Math.min(POLL_MS_MAX, POLL_MS * 2 ** Math.min(model.failures, 4));
    }
    setTimeout(poll, delay);
  }

  function setConnected(connected, detail) {
    model.connected = connected;
    // Figures the server no longer vouches for are greyed, with their age.
    if (connected) model.lastAnswer = Date.now();
    document.body.classList.toggle('stale', !connected);
    setText($('last-answer'), connected || !model.lastAnswer ? ''
      : `figures as of ${new Date(model.lastAnswer).toLocaleTimeString()}`);
    $('connection-banner').hidden = connected;
    setText($('connection-detail'), connected ? '' : `(${detail}; attempt ${model.failures})`);
    if (!connected) {
      const pill = $('server-state');
      pill.className = 'pill pill-down';
      setText(pill, 'disconnected');
    }
  }

  function apply(state) {
    model.state = state;
    const token = typeof state.token === 'string' ? state.token : '';
    if (token !== model.token) {
      // Another server process: its traffic starts afresh.
      model.traffic = [];
      model.trafficAfter = 0;
    }
    if (token !== model.token) model.lastChatSeq = 0;
    model.token = token;
    if (token) loadMessages();
    model.range = isNum(state.range) ? state.range : 350;
    model.players = playersOf(state);
    model.players.sort((a, b) => a.slot - b.slot);
    if (model.selected !== null && !model.players.some((p) => p.slot === model.selected)) {
      model.selected = null;
    }
    renderServer(state.server || {});
    applyEvents(state);
    renderPlayers();
    map.update();
    renderTraffic(mergeTraffic(Array.isArray(state.traffic) ? state.traffic : []));
    renderEntries('bans', state.bans || {});
    renderEntries('mutes', state.mutes || {});
    renderLobby(state.lobby || {});
    applyChat(state.chat || {});
    renderMapping(state.port_mapping || {});
  }

  // The router's forwarding of the game port: where players on the Internet
  // connect, or why they cannot (the event log has the router's answer).
  function renderMapping(m) {
    const words = {
      off: 'not mapped',
      trying: 'asking the router…',
      failed: 'router refused (see the event log)',
      not_public: 'not reachable: carrier-grade NAT',
    };
    const text = m.state === 'mapped' ? `${m.external} (${m.protocol})` : words[m.state] || '–';
    setText($('fig-mapping'), text);
    $('fig-mapping').title = m.router ? `router ${m.router}` : '';
  }

  // Players come as rows whose columns state.player_fields names; the page
  // works with one object per player, its position as {x, y, z} or null.
  function playersOf(state) {
    const fields = Array.isArray(state.player_fields) ? state.player_fields : [];
    const rows = Array.isArray(state.players) ? state.players : [];
    return rows.filter(Array.isArray).map((row) => {
      const p = {};
      fields.forEach((name, i) => { p[name] = row[i]; });
      const at = p.position;
      p.position = Array.isArray(at) ? { x: at[0], y: at[1], z: at[2] } : null;
      return p;
    });
  }

  // The server sends only the points after the newest the page has; the page
  // keeps the last five minutes of them.
  function mergeTraffic(points) {
    for (const p of points) {
      if (isNum(p.t) && p.t > model.trafficAfter) {
        model.traffic.push(p);
        model.trafficAfter = p.t;
      }
    }
    const keep = model.trafficAfter - TRAFFIC_SECONDS;
    while (model.traffic.length && (model.traffic[0].t <= keep || model.traffic.length > TRAFFIC_SECONDS)) {
      model.traffic.shift();
    }
    return model.traffic;
  }

  // ---- Header figures --------------------------------------------------------

  function renderServer(s) {
    const pill = $('server-state');
    if (s.running) {
      pill.className = 'pill pill-run';
      setText(pill, 'running');
    } else {
      pill.className = 'pill pill-stop';
      setText(pill, 'stopped');
    }
    let players = `${s.players ?? '–'} / ${s.capacity ?? '–'}`;
    if (s.registering) players += ` (+${s.registering} registering)`;
    setText($('fig-players'), players);
    setText($('fig-port'), s.port !== undefined ? String(s.port) : '–');
    setText($('fig-uptime'), fmtDuration(s.uptime_s));
    setText($('fig-cpu'), fmtShare(s.cpu_share));
    setText($('fig-busy'), fmtShare(s.busy_share));
    $('fig-busy').title = isNum(s.writes_per_s)
      ? `${s.writes_per_s.toFixed(0)} writes/s, pacing ${isNum(s.pacing_interval_us) ? s.pacing_interval_us.toFixed(0) : '–'} µs`
      : '';
    setText($('fig-memory'), fmtBytes(s.resident_bytes));
    if (isNum(s.started_at)) $('fig-uptime').title = `since ${fmtLocalTime(s.started_at)}`;
  }

  // ---- Event log -------------------------------------------------------------

  function applyEvents(state) {
    const list = $('event-log');
    const last = isNum(state.last_event_seq) ? state.last_event_seq : 0;
    if (last < model.lastEventSeq) {
      // The server started anew and so did its numbering: fetch its rows whole.
      list.replaceChildren();
      model.lastEventSeq = 0;
      return;
    }
    const base = model.lastEventSeq;
    const events = Array.isArray(state.events) ? state.events : [];
    // Rows come newest first; add them in that order above what is shown.
    const fragment = document.createDocumentFragment();
    for (const ev of events) {
      if (!ev || !(ev.seq > base)) continue;
      const li = el('li', base ? 'fresh' : '');
      li.dataset.seq = String(ev.seq);
      li.append(el('span', 'time', String(ev.time ?? '')), el('span', 'text', String(ev.text ?? '')));
      fragment.append(li);
    }
    list.prepend(fragment);
    while (list.childElementCount > LOG_KEEP) list.lastElementChild.remove();
    for (const old of list.querySelectorAll('li.fresh')) {
      if (!old.dataset.shown) old.dataset.shown = String(Date.now());
      else if (Date.now() - Number(old.dataset.shown) > 4000) { old.classList.remove('fresh'); delete old.dataset.shown; }
    }
    model.lastEventSeq = last;
  }

  // ---- Players table -----------------------------------------------------------

  const rows = new Map();  // slot -> {tr, cells}

  function makeRow(slot) {
    const tr = el('tr');
    tr.dataset.slot = String(slot);
    const cells = {
      slot: el('td', 'num'), name: el('td', 'name'), address: el('td', 'mono'), since: el('td'),
      rate: el('td', 'num'), rtt: el('td', 'num'), waiting: el('td', 'num'), position: el('td', 'mono'), actions: el('td', 'actions'),
    };
    const swatch = el('span', 'swatch');
    swatch.style.background = playerColour(slot);
    cells.slot.append(swatch, el('span'));
    for (const [mode, label, extra] of [['tell', 'Tell', ''], ['kick', 'Kick', ''], ['mute', 'Mute', ''], ['ban', 'Ban', ' danger']]) {
      const button = el('button', mode + extra, label);
      button.type = 'button';
      button.addEventListener('click', (e) => { e.stopPropagation(); openDialog(mode, slot); });
      cells.actions.append(button);
    }
    tr.append(...Object.values(cells));
    tr.addEventListener('click', () => select(model.selected === slot ? null : slot));
    return { tr, cells };
  }

  function renderPlayers() {
    const body = $('players-body');
    const present = new Set(model.players.map((p) => p.slot));
    for (const [slot, row] of rows) {
      if (!present.has(slot)) { row.tr.remove(); rows.delete(slot); }
    }
    const selected = selectedPlayer();
    let previous = null;
    for (const p of model.players) {
      let row = rows.get(p.slot);
      if (!row) { row = makeRow(p.slot); rows.set(p.slot, row); }
      // Keep slot order without moving rows that are already in place.
      const wanted = previous ? previous.nextSibling : body.firstChild;
      if (wanted !== row.tr) body.insertBefore(row.tr, wanted);
      previous = row.tr;

      const c = row.cells;
      setText(c.slot.lastChild, String(p.slot));
      // A player held in a private server's lobby plays with nobody yet.
      setText(c.name, String(p.name ?? '') + (p.held ? ' (held)' : ''));
      c.name.title = String(p.name ?? '');
      setText(c.address, String(p.address ?? ''));
      setText(c.since, fmtLocalTime(p.connected_since));
      setText(c.rate, isNum(p.messages_per_s) ? p.messages_per_s.toFixed(1) : '–');
      setText(c.rtt, fmtMillis(p.round_trip_ms));
      setText(c.waiting, `${fmtBytes(p.bytes_waiting)} / ${isNum(p.lag_s) ? p.lag_s.toFixed(2) : '–'} s`);
      c.waiting.classList.toggle('lagging', isNum(p.lag_s) && p.lag_s >= 0.5);
      setText(c.position, fmtPosition(p.position));
      row.tr.classList.toggle('selected', p.slot === model.selected);
      row.tr.classList.toggle('in-range', !!selected && p.slot !== selected.slot && inRange(selected, p));
    }
    $('players-empty').hidden = model.players.length > 0;
  }

  function selectedPlayer() {
    return model.players.find((p) => p.slot === model.selected) || null;
  }

  // The relay's own test: the distance in three dimensions, at most the range.
  function inRange(a, b) {
    if (!placed(a) || !placed(b)) return false;
    const dx = a.position.x - b.position.x, dy = a.position.y - b.position.y, dz = a.position.z - b.position.z;
    return Math.sqrt(dx * dx + dy * dy + dz * dz) <= model.range;
  }

  function select(slot) {
    model.selected = slot;
    renderPlayers();
    map.update();
  }

  // ---- Kick, mute and ban ---------------------------------------------------------

  // connection: the player's connection number when the dialog opened; the
  // server refuses the action when the slot holds someone else by then.
  const dialog = { mode: 'kick', slot: 0, connection: null, name: '' };

  function openDialog(mode, slot) {
    const p = model.players.find((q) => q.slot === slot);
    dialog.mode = mode;
    dialog.slot = slot;
    dialog.connection = p && Number.isSafeInteger(p.connection) ? p.connection : null;
    dialog.name = p ? String(p.name ?? '') : '';
    const titles = { ban: 'Ban player', mute: 'Mute player', kick: 'Kick player', tell: 'Message to one player' };
    // A mute takes what a ban takes: minutes (empty: until lifted) and a reason.
    const penalty = mode === 'ban' || mode === 'mute';
    setText($('dialog-title'), titles[mode]);
    const who = $('dialog-who');
    who.replaceChildren(
      el('b', '', dialog.name || '(no name)'),
      el('span', 'muted', ` slot ${slot}${p && p.address ? `, ${p.address}` : ''}`));
    $('ban-fields').hidden = !penalty;
    $('tell-fields').hidden = mode !== 'tell';
    $('tell-text').value = '';
    $('ban-minutes').value = '';
    $('ban-reason').value = '';
    setText($('dialog-error'), '');
    const confirm = $('dialog-confirm');
    setText(confirm, { ban: 'Ban', mute: 'Mute', kick: 'Kick', tell: 'Send' }[mode]);
    confirm.className = mode === 'tell' ? '' : 'danger';
    confirm.disabled = false;
    $('action-dialog').showModal();
    (penalty ? $('ban-minutes') : mode === 'tell' ? $('tell-text') : confirm).focus();
  }

  async function confirmDialog() {
    const body = { slot: dialog.slot, connection: dialog.connection };
    if (dialog.mode === 'ban' || dialog.mode === 'mute') {
      const minutesText = $('ban-minutes').value.trim();
      if (minutesText === '') {
        body.minutes = null;
      } else {
        const minutes = /^[0-9]{1,9}$/.test(minutesText) ? Number(minutesText) : NaN;
        if (!(minutes >= 1)) {
          setText($('dialog-error'), `Minutes: a whole number from 1 up, or empty for a ${dialog.mode} until lifted.`);
          return;
        }
        body.minutes = minutes;
      }
      body.reason = $('ban-reason').value;
    }
    if (dialog.mode === 'tell') {
      body.text = $('tell-text').value.trim();
      if (body.text === '') { setText($('dialog-error'), 'Type the message first.'); return; }
    }
    $('dialog-confirm').disabled = true;
    const answer = await post(`/api/${dialog.mode}`, body);
    $('action-dialog').close();
    const changed = { ban: 'bans', mute: 'mutes' }[dialog.mode];
    if (changed) model.checkSaved[changed] = answer.ok;
    showResult($('action-result'), answer);
  }

  async function post(path, body) {
    try {
      const response = await fetch(api(path), {
        method: 'POST',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': model.token },
        body: JSON.stringify(body),
      });
      let doc = null;
      try { doc = await response.json(); } catch { /* not JSON: use the status */ }
      if (response.ok) return { ok: true, text: String(doc && doc.message || 'Done.') };
      return { ok: false, text: `Refused (${response.status}): ${String(doc && doc.error || response.statusText)}` };
    } catch (err) {
      return { ok: false, text: `Not sent: ${String(err && err.message || err)}` };
    }
  }

  // Shows what happened, in the engine's own words, next to where it was asked.
  const resultTimers = new Map();
  function showResult(node, answer) {
    node.className = `action-result ${answer.ok ? 'ok' : 'bad'}`;
    setText(node, answer.text);
    clearTimeout(resultTimers.get(node));
    resultTimers.set(node, setTimeout(() => setText(node, ''), 15000));
  }

  $('dialog-cancel').addEventListener('click', () => $('action-dialog').close());
  $('dialog-confirm').addEventListener('click', confirmDialog);
  for (const id of ['ban-minutes', 'ban-reason', 'tell-text']) {
    $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); confirmDialog(); } });
  }

  // ---- Message to every player ---------------------------------------------------

  $('say-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const text = $('say-text').value.trim();
    if (text === '') return;
    $('say-send').disabled = true;
    const answer = await post('/api/say', { text });
    $('say-send').disabled = false;
    if (answer.ok) $('say-text').value = '';
    showResult($('say-result'), answer);
  });

  // ---- Welcome and announcements ------------------------------------------------

  // One message as a player gets it; the '?' that stand for characters the
  // game cannot show are marked.
  function previewLine(piece) {
    const li = el('li', 'piece');
    const text = String(piece && piece.text || '');
    const lost = new Set(Array.isArray(piece && piece.unmappable) ? piece.unmappable : []);
    let plain = '';
    [...text].forEach((ch, i) => {
      if (!lost.has(i)) { plain += ch; return; }
      if (plain) li.append(document.createTextNode(plain));
      plain = '';
      li.append(el('mark', 'lost', ch));
    });
    if (plain) li.append(document.createTextNode(plain));
    return li;
  }

  function renderPreview(doc) {
    const list = $('preview');
    list.replaceChildren();
    const group = (title, pieces) => {
      list.append(el('li', 'group', title));
      if (!pieces.length) list.append(el('li', 'group', '(nothing is sent)'));
      // Numbered within the group: message 1, 2, ... of this text.
      pieces.forEach((piece, i) => {
        const li = previewLine(piece);
        li.value = i + 1;
        list.append(li);
      });
    };
    group('Welcome, for a player called Player in slot 1:', Array.isArray(doc.welcome) ? doc.welcome : []);
    const lines = Array.isArray(doc.announce) ? doc.announce : [];
    if (!lines.length) group('Announcements:', []);
    lines.forEach((pieces, i) => group(`Announcement ${i + 1} of ${lines.length}:`, Array.isArray(pieces) ? pieces : []));
  }

  // The preview follows the typing, one request at a time: the newest text wins.
  let previewTimer = null;
  let previewAsked = 0;
  function askPreview() {
    clearTimeout(previewTimer);
    previewTimer = setTimeout(async () => {
      const asked = ++previewAsked;
      try {
        const response = await fetch(api('/api/preview'), {
          method: 'POST',
          cache: 'no-store',
          headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': model.token },
          body: JSON.stringify({ welcome: $('welcome-text').value, announce: $('announce-text').value }),
        });
        const doc = await response.json();
        if (asked !== previewAsked) return;
        if (response.ok) renderPreview(doc);
        else showResult($('messages-result'), { ok: false, text: `Preview refused (${response.status}): ${String(doc && doc.error || '')}` });
      } catch { /* the next keystroke or poll tries again */ }
    }, 150);
  }

  // The values in force, read once the page knows the server.
  let messagesLoaded = false;
  async function loadMessages() {
    if (messagesLoaded) return;
    messagesLoaded = true;
    try {
      const response = await fetch(api('/api/messages'), { cache: 'no-store' });
      const doc = await response.json();
      $('welcome-text').value = String(doc.welcome || '');
      $('announce-text').value = String(doc.announce || '');
      $('announce-minutes').value = isNum(doc.minutes) ? String(doc.minutes) : '0';
      askPreview();
    } catch {
      messagesLoaded = false;
    }
  }

  async function saveMessages(button, body) {
    button.disabled = true;
    const answer = await post('/api/messages', body);
    button.disabled = false;
    showResult($('messages-result'), answer);
  }
  $('welcome-text').addEventListener('input', askPreview);
  $('announce-text').addEventListener('input', askPreview);
  $('welcome-save').addEventListener('click', () => saveMessages($('welcome-save'), { welcome: $('welcome-text').value.trim() }));
  $('announce-save').addEventListener('click', () => saveMessages($('announce-save'), { announce: $('announce-text').value.trim() }));
  $('minutes-save').addEventListener('click', () => {
    const text = $('announce-minutes').value.trim();
    if (!/^[0-9]{1,6}$/.test(text)) {
      showResult($('messages-result'), { ok: false, text: 'Minutes: a whole number (0: no announcements).' });
      return;
    }
    saveMessages($('minutes-save'), { minutes: Number(text) });
  });

  // ---- Bans, mutes and the lobby ------------------------------------------------------

  function fmtLeft(ban) {
    if (!isNum(ban.left_s)) return 'until lifted';
    const minutes = Math.ceil(ban.left_s / 60);
    return minutes >= 120 ? `${fmtDuration(ban.left_s)} left` : `${minutes} min left`;
  }

  // The two lists in the ban file's format, each entry with its button that
  // lifts it; the ids are the list's name with -body, -empty, -unsaved, and
  // the answers show in result.
  const ENTRY_LISTS = {
    bans: { path: '/api/unban', button: 'Unban', result: 'bans-result', what: 'ban', title: 'Bans' },
    mutes: { path: '/api/unmute', button: 'Unmute', result: 'moderation-result', what: 'mute', title: 'Mutes' },
  };

  function renderEntries(name, doc) {
    const kind = ENTRY_LISTS[name];
    const list = Array.isArray(doc.rows) ? doc.rows : [];
    const body = $(`${name}-body`);
    // Rebuilt only when something shown changed, so a button keeps its focus.
    const key = JSON.stringify(list.map((b) => [b.range, b.name, fmtLeft(b), b.reason]));
    if (body.dataset.key !== key) {
      body.dataset.key = key;
      body.replaceChildren(...list.map((b) => {
        const tr = el('tr');
        tr.dataset.range = String(b.range ?? '');
        const lift = el('button', kind.button.toLowerCase(), kind.button);
        lift.type = 'button';
        lift.addEventListener('click', async () => {
          lift.disabled = true;
          const answer = await post(kind.path, { address: tr.dataset.range });
          model.checkSaved[name] = answer.ok;
          showResult($(kind.result), answer);
        });
        const actions = el('td', 'actions');
        actions.append(lift);
        tr.append(el('td', 'mono', String(b.range ?? '')), el('td', 'name', String(b.name ?? '')),
          el('td', 'left', fmtLeft(b)), el('td', 'reason', String(b.reason ?? '')), actions);
        return tr;
      }));
    }
    $(`${name}-empty`).hidden = list.length > 0;
    setText($(`${name}-empty`), doc.available === false ? `${kind.title} are not available.` : `No ${kind.what}s.`);
    $(`${name}-unsaved`).hidden = doc.saved !== false;
    // An answered change whose write then failed is a failure, not a success.
    if (model.checkSaved[name] && doc.settled !== false) {
      model.checkSaved[name] = false;
      if (doc.saved === false) {
        showResult($(kind.result), { ok: false, text: `Failed: the ${kind.what} list could not be saved to its file.` });
      }
    }
  }

  // The join code and the players held in a private server's lobby, each
  // with Admit; hidden while the server is not private.
  function renderLobby(lobby) {
    const on = lobby.private === true;
    $('lobby').hidden = !on;
    setText($('join-code'), on ? String(lobby.code ?? '') : '');
    const held = model.players.filter((p) => p.held === true);
    const body = $('held-body');
    const key = JSON.stringify(held.map((p) => [p.slot, p.connection, p.name, p.address]));
    if (body.dataset.key !== key) {
      body.dataset.key = key;
      body.replaceChildren(...held.map((p) => {
        const tr = el('tr');
        tr.dataset.slot = String(p.slot);
        const admit = el('button', 'admit', 'Admit');
        admit.type = 'button';
        admit.addEventListener('click', async () => {
          admit.disabled = true;
          // The connection the page showed: someone else in the slot by now is refused.
          const answer = await post('/api/admit', { slot: p.slot, connection: p.connection });
          showResult($('moderation-result'), answer);
        });
        const actions = el('td', 'actions');
        actions.append(admit);
        tr.append(el('td', 'num', String(p.slot)), el('td', 'name', String(p.name ?? '')),
          el('td', 'mono', String(p.address ?? '')), actions);
        return tr;
      }));
    }
    $('held-empty').hidden = held.length > 0;
  }

  $('join-code-new').addEventListener('click', async () => {
    $('join-code-new').disabled = true;
    const answer = await post('/api/joincode', {});
    $('join-code-new').disabled = false;
    showResult($('moderation-result'), answer);
  });

  // ---- Chat ------------------------------------------------------------------------

  function applyChat(chat) {
    const list = $('chat');
    setText($('chat-note'), chat.on === false ? 'off ([Status] CHAT=0)' : 'newest last');
    const last = isNum(chat.last_seq) ? chat.last_seq : 0;
    if (last < model.lastChatSeq) { list.replaceChildren(); model.lastChatSeq = 0; return; }
    const lines = Array.isArray(chat.lines) ? chat.lines : [];
    const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 30;
    for (const line of lines) {
      if (!line || !(line.seq > model.lastChatSeq)) continue;
      const li = el('li');
      li.dataset.seq = String(line.seq);
      li.append(el('span', 'time', isNum(line.time) ? new Date(line.time * 1000).toLocaleTimeString() : ''),
        el('span', 'who', `${String(line.name ?? '')} (${line.slot})`), el('span', 'text', String(line.text ?? '')));
      list.append(li);
      model.lastChatSeq = line.seq;
    }
    while (list.childElementCount > CHAT_KEEP) list.firstElementChild.remove();
    if (nearBottom) list.scrollTop = list.scrollHeight;
    model.lastChatSeq = Math.max(model.lastChatSeq, last);
  }

  // ---- Map -------------------------------------------------------------------------

  const map = (() => {
    const canvas = $('map');
    const ctx = canvas.getContext('2d');
    const view = { plane: 'xy', cx: 0, cy: 0, scale: 0.5, userMoved: false, fitted: false };
    let cssW = 0, cssH = 0, dpr = 1;
    let hover = null;  // world coordinates under the pointer

    const axes = () => PLANES[view.plane];
    const coords = (p) => { const [a, b] = axes(); return [p.position[a], p.position[b]]; };
    const toScreen = (wx, wy) => [cssW / 2 + (wx - view.cx) * view.scale, cssH / 2 - (wy - view.cy) * view.scale];
    const toWorld = (sx, sy) => [view.cx + (sx - cssW / 2) / view.scale, view.cy - (sy - cssH / 2) / view.scale];

    function resize() {
      const rect = canvas.getBoundingClientRect();
      dpr = window.devicePixelRatio || 1;
      cssW = Math.max(1, rect.width);
      cssH = Math.max(1, rect.height);
      canvas.width = Math.round(cssW * dpr);
      canvas.height = Math.round(cssH * dpr);
      draw();
    }

    function fit() {
      const pts = model.players.filter(placed).map(coords);
      const sel = selectedPlayer();
      let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
      for (const [x, y] of pts) {
        minX = Math.min(minX, x); maxX = Math.max(maxX, x);
        minY = Math.min(minY, y); maxY = Math.max(maxY, y);
      }
      if (sel && placed(sel)) {
        const [x, y] = coords(sel);
        minX = Math.min(minX, x - model.range); maxX = Math.max(maxX, x + model.range);
        minY = Math.min(minY, y - model.range); maxY = Math.max(maxY, y + model.range);
      }
      if (!pts.length) { minX = minY = -500; maxX = maxY = 500; }
      const spanX = Math.max(maxX - minX, 100), spanY = Math.max(maxY - minY, 100);
      view.cx = (minX + maxX) / 2;
      view.cy = (minY + maxY) / 2;
      const margin = 60;
      view.scale = Math.min((cssW - 2 * margin) / spanX, (cssH - 2 * margin) / spanY);
      if (!(view.scale > 0) || !Number.isFinite(view.scale)) view.scale = 0.5;
      view.fitted = pts.length > 0;
      draw();
    }

    function zoom(factor, sx = cssW / 2, sy = cssH / 2) {
      const [wx, wy] = toWorld(sx, sy);
      view.scale = Math.min(1e4, Math.max(1e-6, view.scale * factor));
      // Keep the world point under (sx, sy) where it is.
      view.cx = wx - (sx - cssW / 2) / view.scale;
      view.cy = wy + (sy - cssH / 2) / view.scale;
      view.userMoved = true;
      draw();
    }

    // A "nice" grid step (1, 2 or 5 times a power of ten) near `target` units.
    function niceStep(target) {
      const p = 10 ** Math.floor(Math.log10(target));
      const m = target / p;
      return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
    }
    function fmtAxis(v, step) {
      const digits = Math.max(0, -Math.floor(Math.log10(step)));
      return (Math.abs(v) < step / 1e6 ? 0 : v).toFixed(digits);
    }

    function drawGrid() {
      const [ax, ay] = axes();
      const step = niceStep(90 / view.scale);
      const [left, top] = toWorld(0, 0);
      const [right, bottom] = toWorld(cssW, cssH);
      ctx.lineWidth = 1;
      ctx.font = '11px system-ui, sans-serif';
      ctx.fillStyle = '#6f8096';
      ctx.textBaseline = 'top';
      for (let x = Math.ceil(left / step) * step; x <= right; x += step) {
        const [sx] = toScreen(x, 0);
        ctx.strokeStyle = Math.abs(x) < step / 2 ? '#3a4b61' : '#18212c';
        ctx.beginPath(); ctx.moveTo(Math.round(sx) + 0.5, 0); ctx.lineTo(Math.round(sx) + 0.5, cssH); ctx.stroke();
        ctx.textAlign = 'center';
        if (sx > 40 && sx < cssW - 40) ctx.fillText(fmtAxis(x, step), sx, cssH - 15);
      }
      ctx.textBaseline = 'middle';
      for (let y = Math.ceil(bottom / step) * step; y <= top; y += step) {
        const [, sy] = toScreen(0, y);
        ctx.strokeStyle = Math.abs(y) < step / 2 ? '#3a4b61' : '#18212c';
        ctx.beginPath(); ctx.moveTo(0, Math.round(sy) + 0.5); ctx.lineTo(cssW, Math.round(sy) + 0.5); ctx.stroke();
        ctx.textAlign = 'left';
        if (sy > 26 && sy < cssH - 26) ctx.fillText(fmtAxis(y, step), 5, sy);
      }
      // Axis names and the scale bar.
      ctx.fillStyle = '#9fb0c4';
      ctx.font = '600 12px system-ui, sans-serif';
      ctx.textAlign = 'right'; ctx.textBaseline = 'bottom';
      ctx.fillText(`${ax} →`, cssW - 8, cssH - 20);
      ctx.textAlign = 'left'; ctx.textBaseline = 'top';
      ctx.fillText(`↑ ${ay}`, 8, 8);
      const barPx = step * view.scale;
      const bx = cssW - 16 - barPx, by = 16;
      ctx.strokeStyle = '#9fb0c4'; ctx.lineWidth = 2;
      ctx.beginPath(); ctx.moveTo(bx, by + 6); ctx.lineTo(bx, by + 10); ctx.lineTo(bx + barPx, by + 10); ctx.lineTo(bx + barPx, by + 6); ctx.stroke();
      ctx.font = '11px system-ui, sans-serif';
      ctx.textAlign = 'center'; ctx.textBaseline = 'top';
      ctx.fillText(`${fmtAxis(step, step)} units`, bx + barPx / 2, by + 13);
    }

    function draw() {
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, cssW, cssH);
      drawGrid();
      const sel = selectedPlayer();
      if (sel && placed(sel)) {
        const [sx, sy] = toScreen(...coords(sel));
        const r = model.range * view.scale;
        ctx.beginPath(); ctx.arc(sx, sy, r, 0, 2 * Math.PI);
        ctx.fillStyle = 'rgba(79, 163, 255, 0.10)'; ctx.fill();
        ctx.setLineDash([6, 4]); ctx.strokeStyle = 'rgba(79, 163, 255, 0.85)'; ctx.lineWidth = 1.5; ctx.stroke();
        ctx.setLineDash([]);
        ctx.fillStyle = 'rgba(79, 163, 255, 0.9)'; ctx.font = '11px system-ui, sans-serif';
        ctx.textAlign = 'center'; ctx.textBaseline = 'bottom';
        ctx.fillText(`range ${model.range}`, sx, sy - r - 3);
      }
      ctx.font = '600 12px system-ui, sans-serif';
      ctx.textBaseline = 'middle'; ctx.textAlign = 'left';
      for (const p of model.players) {
        if (!placed(p)) continue;
        const [sx, sy] = toScreen(...coords(p));
        if (sx < -50 || sy < -50 || sx > cssW + 50 || sy > cssH + 50) continue;
        const isSel = sel && p.slot === sel.slot;
        const near = sel && !isSel && inRange(sel, p);
        ctx.beginPath(); ctx.arc(sx, sy, isSel ? 7 : 5, 0, 2 * Math.PI);
        ctx.fillStyle = playerColour(p.slot); ctx.fill();
        if (isSel || near) {
          ctx.lineWidth = 2; ctx.strokeStyle = isSel ? '#ffffff' : '#3ecf8e';
          ctx.beginPath(); ctx.arc(sx, sy, isSel ? 10 : 8, 0, 2 * Math.PI); ctx.stroke();
        }
        const label = String(p.name ?? '');
        ctx.lineWidth = 3; ctx.strokeStyle = 'rgba(11, 16, 22, 0.85)';
        ctx.strokeText(label, sx + 10, sy - 1);
        ctx.fillStyle = isSel ? '#ffffff' : '#dbe3ec';
        ctx.fillText(label, sx + 10, sy - 1);
      }
    }

    function describe() {
      // Selection and coordinates below the map.
      const sel = selectedPlayer();
      const selection = $('selection');
      const coordsLine = $('selected-coords');
      if (!sel) {
        selection.replaceChildren('Click a player on the map or in the table to see its range.');
        setText(coordsLine, '');
      } else {
        const near = model.players.filter((p) => p.slot !== sel.slot && inRange(sel, p)).length;
        selection.replaceChildren(el('b', '', String(sel.name ?? '')), ` (slot ${sel.slot}) · ${near} other${near === 1 ? '' : 's'} within ${model.range}`);
        setText(coordsLine, sel.position ? `x ${fmtNumber(sel.position.x, 2)}  y ${fmtNumber(sel.position.y, 2)}  z ${fmtNumber(sel.position.z, 2)}` : 'no position yet');
      }
      const [ax, ay] = axes();
      setText($('cursor-coords'), hover ? `pointer ${ax} ${hover[0].toFixed(1)}  ${ay} ${hover[1].toFixed(1)}` : '');

      // Players the map cannot show, by name.
      const unplaced = $('unplaced');
      const items = [];
      for (const p of model.players) {
        if (placed(p)) continue;
        const why = p.position ? 'Position not a finite number' : 'No position yet';
        const li = el('li', '', `${why}: ${String(p.name ?? '')} (slot ${p.slot})`);
        li.dataset.slot = String(p.slot);
        items.push(li);
      }
      unplaced.replaceChildren(...items);

      // The drawn positions, for tools and tests that read the page.
      const mirror = $('map-model');
      mirror.replaceChildren(...model.players.map((p) => {
        const li = el('li', '', String(p.name ?? ''));
        li.dataset.slot = String(p.slot);
        li.dataset.drawn = placed(p) ? '1' : '0';
        if (p.position) {
          li.dataset.x = String(p.position.x);
          li.dataset.y = String(p.position.y);
          li.dataset.z = String(p.position.z);
        }
        if (placed(p)) {
          const [sx, sy] = toScreen(...coords(p));  // CSS pixels from the canvas's top left
          li.dataset.sx = sx.toFixed(1);
          li.dataset.sy = sy.toFixed(1);
        }
        if (p.slot === model.selected) li.dataset.selected = '1';
        return li;
      }));
    }

    function update() {
      if (!view.userMoved && !view.fitted) fit(); else draw();
      describe();
    }

    function hit(sx, sy) {
      let best = null, bestD = 14;
      for (const p of model.players) {
        if (!placed(p)) continue;
        const [px, py] = toScreen(...coords(p));
        const d = Math.hypot(px - sx, py - sy);
        if (d < bestD) { best = p; bestD = d; }
      }
      return best;
    }

    // Drag pans; a press that barely moves is a click that selects.
    let drag = null;
    canvas.addEventListener('pointerdown', (e) => {
      drag = { x: e.offsetX, y: e.offsetY, cx: view.cx, cy: view.cy, moved: false };
      canvas.setPointerCapture(e.pointerId);
    });
    canvas.addEventListener('pointermove', (e) => {
      hover = toWorld(e.offsetX, e.offsetY);
      if (drag) {
        const dx = e.offsetX - drag.x, dy = e.offsetY - drag.y;
        if (Math.hypot(dx, dy) > 4) { drag.moved = true; canvas.classList.add('dragging'); }
        if (drag.moved) {
          view.cx = drag.cx - dx / view.scale;
          view.cy = drag.cy + dy / view.scale;
          view.userMoved = true;
          draw();
        }
      }
      describe();
    });
    canvas.addEventListener('pointerup', (e) => {
      if (drag && !drag.moved) {
        const p = hit(e.offsetX, e.offsetY);
        select(p ? p.slot : null);
      }
      drag = null;
      canvas.classList.remove('dragging');
    });
    canvas.addEventListener('pointerleave', () => { hover = null; describe(); });
    canvas.addEventListener('wheel', (e) => {
      e.preventDefault();
      zoom(Math.exp(-e.deltaY * 0.0015), e.offsetX, e.offsetY);
    }, { passive: false });

    $('zoom-in').addEventListener('click', () => zoom(1.5));
    $('zoom-out').addEventListener('click', () => zoom(1 / 1.5));
    $('fit').addEventListener('click', () => { view.userMoved = false; fit(); describe(); });
    for (const b of document.querySelectorAll('button.plane')) {
      b.addEventListener('click', () => {
        view.plane = b.dataset.plane;
        for (const o of document.querySelectorAll('button.plane')) o.setAttribute('aria-pressed', String(o === b));
        view.userMoved = false;
        fit();
        describe();
      });
    }
    new ResizeObserver(resize).observe(canvas);
    resize();
    return { update, draw };
  })();

  // ---- Traffic chart -------------------------------------------------------------

  let chart = null;
  let chartLastT = null;

  function makeChart() {
    const box = $('traffic-chart');
    const width = Math.max(200, box.clientWidth);
    const axis = { stroke: '#8494a7', grid: { stroke: '#1e2732', width: 1 }, ticks: { stroke: '#263140', width: 1 } };
    return new uPlot({
      width, height: 200,
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(10, max * 1.15)] } },
      series: [
        {},
        { label: 'messages in /s', stroke: '#4fa3ff', width: 1.5, points: { show: false }, fill: 'rgba(79, 163, 255, 0.12)', value: (u, v) => v == null ? '–' : v.toFixed(0) },
        { label: 'deliveries out /s', stroke: '#3ecf8e', width: 1.5, points: { show: false }, value: (u, v) => v == null ? '–' : v.toFixed(0) },
      ],
      axes: [{ ...axis }, { ...axis, size: 54 }],
      legend: { live: false },
    }, [[], [], []], box);
  }

  function renderTraffic(points) {
    if (typeof uPlot === 'undefined') return;
    if (!chart) {
      chart = makeChart();
      new ResizeObserver(() => chart.setSize({ width: Math.max(200, $('traffic-chart').clientWidth), height: 200 }))
        .observe($('traffic-chart'));
    }
    const last = points.length ? points[points.length - 1] : null;
    if (last) setText($('traffic-now'), `now ${Number(last.in).toFixed(0)} in/s · ${Number(last.out).toFixed(0)} out/s`);
    if (last && last.t === chartLastT) return;
    chartLastT = last ? last.t : null;
    const num = (v) => (isNum(v) ? v : null);
    chart.setData([points.map((p) => p.t), points.map((p) => num(p.in)), points.map((p) => num(p.out))]);
  }

  poll();
})();
