// Remote access: the assistant's own agent maps a box's ports to local
// ones. The list comes from the host (listAgents), which keeps the mappings
// across restarts; each card says in one line what the box is doing: not
// started, working, the last connection's failure, or stopped with the
// reason of a failed start and a Retry. Mappings can be edited (password,
// ports) and removed. The box password goes to the host once and is never
// kept by the page.
(function () {
  'use strict';
  var $ = app.$;
  var STORE = 'tessaly.agent.mappings';  // only for hosts without listAgents
  var devices = [];        // [{deviceId, mappings, connState, deviceState, portState, restored, passwordKept}]
  var failures = {};       // deviceId -> () -> {key, text, detail} of the last failed start (the page stopped it)
  var given = {};          // deviceId -> true once a password went to the host in this page
  var timer = null;
  var polling = false;
  var unavailable = false;
  var hostLists = true;    // false: the host has no listAgents; the page keeps the list
  var editing = null;      // {deviceId, localIp, localPort} while the form edits a mapping
  var formLine = null;     // () -> [text, kind] of the form's line

  function stateWords(s) {
    var key = 's_' + (s || '');
    var w = t(key);
    return w === key ? String(s) : w;
  }

  function notHandled(e) {
    if (!host.isUnhandled(e)) return false;
    unavailable = true;
    $('agentUnavailable').hidden = false;
    $('agentForm').querySelectorAll('input, button').forEach(function (x) { x.disabled = true; });
    $('agentStopAll').disabled = true;
    stopPolling();
    return true;
  }

  function sayForm(fn) {
    formLine = fn;
    if (!fn) return app.say($('agentState'), '');
    var v = fn();
    if (v && v.text !== undefined) app.explained($('agentState'), v);
    else app.say($('agentState'), v[0], v[1]);
  }
  function report(e) {
    if (notHandled(e)) return;
    var info = errors.explain(e);
    sayForm(function () { return info.key ? errors.explain(e) : info; });
  }

  function find(id) {
    for (var i = 0; i < devices.length; i++) if (devices[i].deviceId === id) return devices[i];
    return null;
  }

  // ---- the list: from the host, or (older hosts) kept by the page ----
  function saveLocal() {
    if (hostLists) return;
    try {
      localStorage.setItem(STORE, JSON.stringify(devices.map(function (d) {
        return {deviceId: d.deviceId, mappings: d.mappings};
      })));
    } catch (e) { /* storage is a convenience */ }
  }
  function restoreLocal() {
    try {
      var v = JSON.parse(localStorage.getItem(STORE) || '[]');
      if (Array.isArray(v)) devices = v.filter(function (d) { return d && typeof d.deviceId === 'string' && Array.isArray(d.mappings); });
    } catch (e) { devices = []; }
  }

  function fromHost(list) {
    devices = (Array.isArray(list) ? list : []).map(function (d) {
      return {deviceId: String(d.deviceId), mappings: Array.isArray(d.mappings) ? d.mappings : [],
        connState: d.connState || '', deviceState: d.deviceState || '', portState: d.portState || {},
        restored: d.restored || '', passwordKept: d.passwordKept};
    });
  }

  // Reads the list and every state; redraws the cards when the set of
  // devices or mappings changed, else only their live texts.
  function refresh() {
    if (unavailable) return Promise.resolve();
    var shape = JSON.stringify(devices.map(function (d) { return [d.deviceId, d.mappings]; }));
    var read = hostLists ? host.call('listAgents', undefined, 10000).then(fromHost, function (e) {
      if (!host.isUnhandled(e)) throw e;
      hostLists = false;
      restoreLocal();
      return pollEach();
    }) : pollEach();
    return read.then(function () {
      var now = JSON.stringify(devices.map(function (d) { return [d.deviceId, d.mappings]; }));
      if (now !== shape || !document.querySelector('#agentList li[data-device]') && devices.length) render();
      else devices.forEach(showState);
      $('agentEmpty').hidden = devices.length > 0;
    });
  }

  function pollEach() {
    return Promise.all(devices.map(function (d) {
      return host.call('agentState', {deviceId: d.deviceId}, 5000).then(function (s) {
        s = s || {};
        d.connState = s.connState || '';
        d.deviceState = s.deviceState || '';
        d.portState = s.portState || {};
      }, function (e) {
        if (notHandled(e)) return;
        if (e.hostMsg === 'not exist') d.gone = true;
      });
    })).then(function () {
      var before = devices.length;
      devices = devices.filter(function (d) { return !d.gone; });
      if (devices.length !== before) saveLocal();
    });
  }

  // ---- what a card says ----
  // -> {text, kind, retry, detail}
  function headline(d) {
    var f = failures[d.deviceId];
    var conn = d.connState;
    if (f && (conn === 'stopped' || conn === 'stopping' || conn === '')) {
      f = f();
      return {text: t('stoppedBecause', f.text), kind: 'bad', retry: true, detail: f.detail, key: 'stopped-' + f.key};
    }
    if (d.restored === 'needsPassword' && !given[d.deviceId] && conn !== 'started' && conn !== 'starting')
      return {text: t('restoredNeedsPassword'), kind: 'bad', needsPassword: true, key: 'needsPassword'};
    if (conn === 'starting') return {text: stateWords('starting'), kind: 'busy', key: 'starting'};
    if (conn === 'stopping') return {text: stateWords('stopping'), kind: 'busy', key: 'stopping'};
    if (conn === 'started') {
      var fail = errors.agentState(d.deviceState);
      if (fail) return {text: t('lastFailed', fail.text), kind: 'bad', key: 'lastFailed-' + d.deviceState};
      var text = d.deviceState === 'ok' ? t('agentWorking') : t('agentStartedState');
      if (d.restored === 'started') text += ' · ' + t('restoredStarted');
      return {text: text, kind: d.deviceState === 'ok' ? 'good' : '', key: d.deviceState === 'ok' ? 'working' : 'running'};
    }
    if (conn === 'stopped') {
      return {text: d.restored === 'stopped' ? t('restoredStopped') : t('s_stopped'), kind: '', key: 'stopped'};
    }
    return {text: d.restored === 'stopped' ? t('restoredStopped') : t('agentNotStarted'), kind: '', key: 'notStarted'};
  }

  function mapKey(m) { return m.localIp + ':' + m.localPort; }

  function button(text, act, label, cls) {
    return app.el('button', {text: text, 'data-act': act, 'aria-label': label, class: cls || ''});
  }

  // One card per box; its live texts are updated in place while polling.
  function card(d) {
    var li = app.el('li', {class: 'card', 'data-device': d.deviceId});
    li.appendChild(app.el('h3', {text: d.deviceId}));
    li.appendChild(app.el('p', {class: 'headline', 'data-live': 'headline'}));
    var dl = app.el('dl', {class: 'live'});
    dl.appendChild(app.el('dt', {text: t('connState')}));
    dl.appendChild(app.el('dd', {'data-live': 'conn', text: '…'}));
    dl.appendChild(app.el('dt', {text: t('deviceState')}));
    dl.appendChild(app.el('dd', {'data-live': 'device', text: '…'}));
    li.appendChild(dl);
    if (hostLists && d.passwordKept !== undefined)
      li.appendChild(app.el('p', {class: 'note', 'data-live': 'kept', text: d.passwordKept ? t('passwordKept') : t('passwordNotKept')}));
    var ul = app.el('ul', {class: 'ports'});
    d.mappings.forEach(function (m) {
      var key = mapKey(m);
      var label = key + ' → ' + m.remotePort;
      var edit = button(t('edit'), 'edit', t('editNamed', d.deviceId + ' ' + label), 'small');
      var remove = button(t('removeMapping'), 'removeMapping', t('removeMappingNamed', d.deviceId + ' ' + label), 'small danger');
      edit.addEventListener('click', function () { beginEdit(d, m); });
      remove.addEventListener('click', function () { removeMapping(d, m, remove); });
      ul.appendChild(app.el('li', {'data-port': key}, [
        app.el('span', {class: 'mono', text: label}),
        app.el('span', {class: 'word', 'data-live': 'port', text: '…'}),
        hostLists ? app.el('span', {class: 'acts'}, [edit, remove]) : null
      ]));
    });
    li.appendChild(ul);
    var start = button(t('start'), 'start', t('startNamed', d.deviceId), 'primary');
    var retry = button(t('retry'), 'retry', t('retryNamed', d.deviceId), 'primary');
    var stop = button(t('stop'), 'stop', t('stopNamed', d.deviceId));
    var pass = button(t('enterPassword'), 'password', t('enterPassword') + ' ' + d.deviceId);
    var removeDev = button(t('removeDevice'), 'removeDevice', t('removeDevice') + ' ' + d.deviceId, 'danger');
    var line = app.el('p', {class: 'state', role: 'status', 'aria-live': 'polite'});
    start.addEventListener('click', function () { startDevice(d.deviceId, start, line); });
    retry.addEventListener('click', function () { startDevice(d.deviceId, retry, line); });
    stop.addEventListener('click', function () { stopDevice(d.deviceId, stop, line); });
    pass.addEventListener('click', function () { if (d.mappings[0]) beginEdit(d, d.mappings[0]); });
    removeDev.addEventListener('click', function () { removeDevice(d, removeDev); });
    li.appendChild(app.el('div', {class: 'bar wrap'}, [start, retry, stop, pass, hostLists ? removeDev : null]));
    li.appendChild(line);
    return li;
  }

  function render() {
    var ul = $('agentList');
    var focusedAct = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.act : null;
    var focusedCard = document.activeElement && document.activeElement.closest ?
      document.activeElement.closest('#agentList li[data-device]') : null;
    var focusedId = focusedCard ? focusedCard.dataset.device : null;
    ul.textContent = '';
    devices.forEach(function (d) { ul.appendChild(card(d)); showState(d); });
    $('agentEmpty').hidden = devices.length > 0;
    if (focusedId && focusedAct) {
      var again = ul.querySelector('li[data-device="' + CSS.escape(focusedId) + '"] [data-act="' + focusedAct + '"]');
      if (again && !again.hidden) again.focus();
    }
  }

  function showState(d) {
    var li = document.querySelector('#agentList li[data-device="' + CSS.escape(d.deviceId) + '"]');
    if (!li) return;
    var h = headline(d);
    var el = li.querySelector('[data-live=headline]');
    el.textContent = h.text;
    if (h.detail) {
      el.appendChild(document.createElement('br'));
      el.appendChild(app.el('span', {class: 'detail', text: t('detailsLabel') + h.detail}));
    }
    el.className = 'headline' + (h.kind === 'bad' ? ' bad' : h.kind === 'good' ? ' good' : '');
    el.dataset.state = h.key;
    var running = d.connState === 'started' || d.connState === 'starting';
    li.querySelector('[data-live=conn]').textContent = stateWords(d.connState);
    // A stopped device's "pending" says nothing: the line above says why it stopped.
    li.querySelector('[data-live=device]').textContent = running ? stateWords(d.deviceState) : '—';
    li.querySelector('[data-act=start]').hidden = running || !!h.retry || !!h.needsPassword;
    li.querySelector('[data-act=retry]').hidden = !h.retry || running;
    li.querySelector('[data-act=stop]').hidden = !running;
    li.querySelector('[data-act=password]').hidden = !h.needsPassword;
    var ports = d.portState || {};
    li.querySelectorAll('li[data-port]').forEach(function (p) {
      var st = ports[p.dataset.port];
      var word = p.querySelector('[data-live=port]');
      word.textContent = st === undefined || st === '' || !running ? '—' : stateWords(st);
      word.classList.toggle('good', st === 'ok');
      word.classList.toggle('bad', !!st && ['ok', 'pending', 'starting', 'started', 'stopping', 'stopped'].indexOf(st) < 0);
    });
  }

  // ---- actions ----
  // A failed start leaves the device "started" on the host; the page stops
  // it for the user and shows why, with a Retry.
  function startDevice(id, b, line) {
    delete failures[id];
    app.say(line, t('working'), 'busy');
    return app.busy(b, function () { return host.call('startAgent', {deviceId: id}, 120000); }).then(function () {
      app.say(line, t('started'), 'good');
      return refresh();
    }, function (e) {
      if (notHandled(e)) return;
      return host.call('agentState', {deviceId: id}, 5000).catch(function () { return null; }).then(function (s) {
        var code = s && s.deviceState;
        // Kept as a function: the sentence follows a change of language.
        failures[id] = function () { return errors.agentState(code) || errors.explain(e); };
        app.say(line, '');
        return host.call('stopAgent', {deviceId: id}, 60000).catch(function () {});
      }).then(refresh).then(function () {
        var li = document.querySelector('#agentList li[data-device="' + CSS.escape(id) + '"]');
        var r = li && li.querySelector('[data-act=retry]');
        if (r && !r.hidden) r.focus();
        app.announce(li ? li.querySelector('[data-live=headline]').textContent : '');
      });
    });
  }

  function stopDevice(id, b, line) {
    delete failures[id];
    app.say(line, t('working'), 'busy');
    return app.busy(b, function () { return host.call('stopAgent', {deviceId: id}, 60000); }).then(function () {
      app.say(line, t('stopped'), 'good');
      return refresh();
    }, function (e) { if (!notHandled(e)) app.fail(line, e); });
  }

  function removeMapping(d, m, b) {
    var label = mapKey(m) + ' → ' + m.remotePort;
    app.confirm(t('confirmRemoveMapping', label), t('removeMapping')).then(function (yes) {
      if (!yes) return;
      app.busy(b, function () {
        return host.call('removeAgent', {deviceId: d.deviceId, localIp: m.localIp, localPort: Number(m.localPort)}, 60000);
      }).then(function () {
        sayForm(function () { return [t('mappingRemoved'), 'good']; });
        return refresh();
      }, report);
    });
  }

  function removeDevice(d, b) {
    app.confirm(t('confirmRemoveDevice', d.deviceId), t('removeDevice')).then(function (yes) {
      if (!yes) return;
      app.busy(b, function () { return host.call('removeAgent', {deviceId: d.deviceId}, 60000); }).then(function () {
        delete failures[d.deviceId];
        sayForm(function () { return [t('deviceRemoved'), 'good']; });
        return refresh().then(function () { $('agentDevice').focus(); });
      }, report);
    });
  }

  // ---- the form: add, or edit one mapping ----
  function beginEdit(d, m) {
    editing = {deviceId: d.deviceId, localIp: m.localIp, localPort: Number(m.localPort)};
    $('agentDevice').value = d.deviceId;
    $('agentDevice').readOnly = true;
    $('agentLocalIp').value = m.localIp;
    $('agentLocalPort').value = m.localPort;
    $('agentRemotePort').value = m.remotePort;
    $('agentKey').value = '';
    $('agentKey').required = true;
    formTexts();
    sayForm(function () { return [t('editingMapping', d.deviceId), '']; });
    $('agentKey').focus();
  }

  function endEdit() {
    editing = null;
    $('agentDevice').readOnly = false;
    $('agentKey').required = false;
    formTexts();
  }

  function formTexts() {
    $('agentSubmit').textContent = t(editing ? 'saveMapping' : 'addMapping');
    $('agentSubmit').dataset.t = editing ? 'saveMapping' : 'addMapping';
    $('agentCancelEdit').hidden = !editing;
  }

  // Saving an edit of a running box stops it first (its password cannot
  // change while it runs), then starts it again.
  function save(params, m, id) {
    var d = find(id);
    var wasRunning = !!d && (d.connState === 'started' || d.connState === 'starting');
    var old = editing;
    var moved = old && (old.localIp !== m.localIp || old.localPort !== m.localPort);
    var chain = Promise.resolve();
    if (old && wasRunning) chain = chain.then(function () { return host.call('stopAgent', {deviceId: id}, 60000); });
    chain = chain.then(function () { return host.call('setAgent', params, 30000); });
    if (moved && hostLists)
      chain = chain.then(function () {
        return host.call('removeAgent', {deviceId: id, localIp: old.localIp, localPort: old.localPort}, 60000);
      });
    if (old && wasRunning) chain = chain.then(function () { return host.call('startAgent', {deviceId: id}, 120000); });
    return chain;
  }

  $('agentForm').addEventListener('submit', function (e) {
    e.preventDefault();
    var keyField = $('agentKey');
    var m = {localIp: $('agentLocalIp').value.trim() || '127.0.0.1', localPort: Number($('agentLocalPort').value),
      remotePort: Number($('agentRemotePort').value)};
    var id = $('agentDevice').value.trim();
    if (!id) return $('agentDevice').focus();
    if (!(m.localPort > 0 && m.localPort < 65536 && m.remotePort > 0 && m.remotePort < 65536)) {
      sayForm(function () { return [t('badPort'), 'bad']; });
      return;
    }
    if (editing && !keyField.value) {
      sayForm(function () { return [t('needPassword'), 'bad']; });
      keyField.focus();
      return;
    }
    var params = {deviceId: id, deviceKey: keyField.value, localIp: m.localIp, localPort: m.localPort, remotePort: m.remotePort};
    keyField.value = '';  // the password leaves the page with this call
    var submit = $('agentSubmit');
    var wasEditing = !!editing;
    app.say($('agentState'), t('working'), 'busy');
    app.busy(submit, function () { return save(params, m, id); }).then(function () {
      params = null;
      delete failures[id];
      given[id] = true;
      if (!hostLists) {
        var d = find(id);
        if (!d) devices.push(d = {deviceId: id, mappings: [], connState: '', deviceState: '', portState: {}});
        var same = d.mappings.filter(function (x) { return x.localIp === m.localIp && x.localPort === m.localPort; })[0];
        if (same) same.remotePort = m.remotePort; else d.mappings.push(m);
        saveLocal();
      }
      endEdit();
      sayForm(function () { return [t(wasEditing ? 'mappingSaved' : 'mappingAdded'), 'good']; });
      return refresh().then(function () { startPolling(); });
    }, function (err) { params = null; report(err); refresh(); });
  });

  $('agentCancelEdit').addEventListener('click', function () {
    endEdit();
    $('agentKey').value = '';
    sayForm(null);
    $('agentDevice').focus();
  });

  $('agentPickPort').addEventListener('click', function () {
    var b = this;
    var from = Number($('agentLocalPort').value) || 19100;
    app.busy(b, function () { return host.call('pickOneValidPort', {start: from, end: Math.min(from + 1000, 65535)}); })
      .then(function (port) { if (port) $('agentLocalPort').value = port; $('agentLocalPort').focus(); }, report);
  });

  $('agentStopAll').addEventListener('click', function () {
    var b = this;
    app.say($('agentState'), t('working'), 'busy');
    app.busy(b, function () { return host.call('stopAgentAll', undefined, 60000); }).then(function () {
      failures = {};
      sayForm(function () { return [t('allStopped'), 'good']; });
      return refresh();
    }, report);
  });

  function poll() {
    if (polling || unavailable) return;
    polling = true;
    refresh().then(function () { polling = false; }, function () { polling = false; });
  }

  function startPolling() {
    if (timer || unavailable) return;
    poll();
    timer = setInterval(function () { if (!document.hidden) poll(); }, 1000);
  }
  function stopPolling() {
    clearInterval(timer);
    timer = null;
  }

  i18n.onChange(function () {
    formTexts();
    render();
    if (formLine) sayForm(formLine);
  });

  app.page('agent', {
    show: function () {
      render();
      refresh().then(startPolling, function (e) { notHandled(e); });
    },
    hide: stopPolling
  });
  document.addEventListener('visibilitychange', function () {
    if (!document.hidden && app.current() === 'agent') poll();
  });
})();
