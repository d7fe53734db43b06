// Remote access: the assistant's own agent maps a box's ports to local
// ones. Mappings are added, started and stopped here; while the page shows,
// each box's state is asked for every second (the host pushes nothing).
// The box password goes to the host once and is never kept by the page.
(function () {
  'use strict';
  var $ = app.$;
  var STORE = 'tessaly.agent.mappings';
  var devices = [];        // [{deviceId, mappings: [{localIp, localPort, remotePort}]}], no secrets
  var timer = null;
  var polling = false;
  var unavailable = false;

  function save() {
    try { localStorage.setItem(STORE, JSON.stringify(devices)); } catch (e) { /* storage is a convenience */ }
  }
  function restore() {
    try {
      var v = JSON.parse(localStorage.getItem(STORE) || '[]');
      if (Array.isArray(v)) devices = v.filter(function (d) { return d && typeof d.deviceId === 'string'; });
    } catch (e) { devices = []; }
  }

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

  function report(e) {
    if (!notHandled(e)) app.say($('agentState'), t('failed') + i18n.hostError(e), 'bad');
  }

  function find(id) {
    for (var i = 0; i < devices.length; i++) if (devices[i].deviceId === id) return devices[i];
    return null;
  }

  function bytes(n) {
    n = Number(n) || 0;
    var units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    var u = 0;
    while (n >= 1024 && u < units.length - 1) { n /= 1024; u++; }
    return (u ? n.toFixed(1) : String(n)) + ' ' + units[u];
  }

  // One card per box; its texts are updated in place while polling, so the
  // layout never jumps.
  function card(d) {
    var li = app.el('li', {class: 'card', 'data-device': d.deviceId});
    li.appendChild(app.el('h3', {text: d.deviceId}));
    var dl = app.el('dl', {class: 'live'});
    dl.appendChild(app.el('dt', {text: t('connState')}));
    dl.appendChild(app.el('dd', {'data-live': 'conn', text: '…'}));
    dl.appendChild(app.el('dt', {text: t('deviceState')}));
    dl.appendChild(app.el('dd', {'data-live': 'device', text: '…'}));
    // agentState carries no traffic figures today; the line shows only when one does.
    dl.appendChild(app.el('dt', {text: t('traffic'), 'data-traffic': '', hidden: ''}));
    dl.appendChild(app.el('dd', {'data-live': 'traffic', 'data-traffic': '', hidden: '', text: '—'}));
    li.appendChild(dl);
    var ul = app.el('ul', {class: 'ports'});
    d.mappings.forEach(function (m) {
      var key = m.localIp + ':' + m.localPort;
      ul.appendChild(app.el('li', {'data-port': key}, [
        app.el('span', {class: 'mono', text: key + ' → ' + m.remotePort}),
        app.el('span', {class: 'word', 'data-live': 'port', text: '…'})
      ]));
    });
    li.appendChild(ul);
    var start = app.el('button', {class: 'primary', text: t('start'), 'data-act': 'start'});
    var stop = app.el('button', {text: t('stop'), 'data-act': 'stop'});
    var line = app.el('p', {class: 'state', role: 'status', 'aria-live': 'polite'});
    start.addEventListener('click', function () {
      app.say(line, t('working'), 'busy');
      app.busy(start, function () { return host.call('startAgent', {deviceId: d.deviceId}, 120000); })
        .then(function () { app.say(line, t('started'), 'good'); poll(); }, function (e) {
          if (!notHandled(e)) app.say(line, t('failed') + i18n.hostError(e), 'bad');
        });
    });
    stop.addEventListener('click', function () {
      app.say(line, t('working'), 'busy');
      app.busy(stop, function () { return host.call('stopAgent', {deviceId: d.deviceId}, 60000); })
        .then(function () { app.say(line, t('stopped'), 'good'); poll(); }, function (e) {
          if (!notHandled(e)) app.say(line, t('failed') + i18n.hostError(e), 'bad');
        });
    });
    li.appendChild(app.el('div', {class: 'bar'}, [start, stop]));
    li.appendChild(line);
    return li;
  }

  function render() {
    var ul = $('agentList');
    ul.textContent = '';
    devices.forEach(function (d) { ul.appendChild(card(d)); });
    $('agentEmpty').hidden = devices.length > 0;
  }

  function showState(d, s) {
    var li = document.querySelector('#agentList li[data-device="' + CSS.escape(d.deviceId) + '"]');
    if (!li) return;
    li.querySelector('[data-live=conn]').textContent = stateWords(s.connState);
    li.querySelector('[data-live=device]').textContent = stateWords(s.deviceState);
    var info = s.deviceInfo || s.traffic;
    if (info) {
      var tx = info.totalTx !== undefined ? info.totalTx : info.TotalTx, rx = info.totalRx !== undefined ? info.totalRx : info.TotalRx;
      li.querySelector('[data-live=traffic]').textContent = '↑ ' + bytes(tx) + '  ↓ ' + bytes(rx);
      li.querySelectorAll('[data-traffic]').forEach(function (x) { x.hidden = false; });
    }
    var ports = s.portState || {};
    li.querySelectorAll('li[data-port]').forEach(function (p) {
      var st = ports[p.dataset.port];
      var word = p.querySelector('[data-live=port]');
      word.textContent = st === undefined ? '—' : stateWords(st);
      word.classList.toggle('good', st === 'ok');
      word.classList.toggle('bad', !!st && ['ok', 'pending', 'starting', 'started', 'stopping', 'stopped'].indexOf(st) < 0);
    });
  }

  function poll() {
    if (polling || unavailable || !devices.length) return;
    polling = true;
    Promise.all(devices.map(function (d) {
      return host.call('agentState', {deviceId: d.deviceId}, 5000).then(function (s) { showState(d, s || {}); },
        function (e) { notHandled(e); });
    })).then(function () { polling = false; });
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

  $('agentForm').addEventListener('submit', function (e) {
    e.preventDefault();
    var keyField = $('agentKey');
    var m = {localIp: $('agentLocalIp').value.trim() || '127.0.0.1', localPort: Number($('agentLocalPort').value),
      remotePort: Number($('agentRemotePort').value)};
    var id = $('agentDevice').value.trim();
    if (!id) return $('agentDevice').focus();
    if (!(m.localPort > 0 && m.localPort < 65536 && m.remotePort > 0 && m.remotePort < 65536)) {
      app.say($('agentState'), t('badPort'), 'bad');
      return;
    }
    var params = {deviceId: id, deviceKey: keyField.value, localIp: m.localIp, localPort: m.localPort, remotePort: m.remotePort};
    keyField.value = '';  // the password leaves the page with this call
    var submit = this.querySelector('button[type=submit]');
    app.say($('agentState'), t('working'), 'busy');
    app.busy(submit, function () { return host.call('setAgent', params); }).then(function () {
      params = null;
      var d = find(id);
      if (!d) devices.push(d = {deviceId: id, mappings: []});
      var same = d.mappings.filter(function (x) { return x.localIp === m.localIp && x.localPort === m.localPort; })[0];
      if (same) same.remotePort = m.remotePort; else d.mappings.push(m);
      save();
      render();
      app.say($('agentState'), t('mappingAdded'), 'good');
      startPolling();
      poll();
    }, function (err) { params = null; report(err); });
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
      app.say($('agentState'), t('allStopped'), 'good');
      poll();
    }, report);
  });

  restore();
  app.page('agent', {
    show: function () {
      render();
      // Devices live as long as the assistant: forget those a new start no longer knows.
      Promise.all(devices.map(function (d) {
        return host.call('agentExist', {deviceId: d.deviceId}).then(function (yes) { return yes ? d : null; },
          function (e) { notHandled(e); return d; });
      })).then(function (kept) {
        if (unavailable) return;
        var before = devices.length;
        devices = kept.filter(Boolean);
        if (devices.length !== before) { save(); render(); }
        if (!devices.length) host.call('agentIsAllStopped').catch(notHandled);
        startPolling();
      });
    },
    hide: stopPolling
  });
  document.addEventListener('visibilitychange', function () {
    if (!document.hidden && app.current() === 'agent') poll();
  });
})();
