// The separate remote tool: whether it is installed and running, download
// and install it, write a box's entry into its configuration and read the
// configuration back, run or stop it.
(function () {
  'use strict';
  var $ = app.$;
  var TOOL_PROCESS = 'tunnelmate';
  var where = null;  // {path, dir, installed}
  var unavailable = false;
  var runningNow = null;      // the tool's process seen running at the last look
  var mappingsStopped = false; // told to stop its mappings since it was last run from here
  var lineFn = null;          // () -> [text, kind] of the state line, redrawn on a language change

  function line(text, kind) {
    lineFn = text ? function () { return [text, kind]; } : null;
    app.say($('toolState'), text, kind);
  }
  function lineKey(key, kind) {
    lineFn = function () { return [t(key), kind]; };
    app.say($('toolState'), t(key), kind);
  }

  function notHandled(e) {
    if (!host.isUnhandled(e)) return false;
    unavailable = true;
    $('toolUnavailable').hidden = false;
    document.querySelectorAll('#tool button, #tool input').forEach(function (x) { x.disabled = true; });
    line('');
    return true;
  }
  function report(e) {
    if (notHandled(e)) return;
    lineFn = function () { return errors.explain(e); };
    app.fail($('toolState'), e);
  }

  function showFacts() {
    if (!where) return;
    var state = runningNow === null ? '—' : runningNow ? (mappingsStopped ? t('toolMappingsStopped') : t('toolRunning'))
      : t('toolNotRunning');
    app.facts($('toolFacts'), [[t('toolInstallState'), where.installed ? t('toolInstalled') : t('toolMissing')],
      [t('toolPath'), where.path || '—'], [t('toolRunState'), state]]);
    $('toolRun').disabled = !where.installed || runningNow === true;
    $('toolStop').disabled = !where.installed || runningNow === false;
    $('toolInstall').textContent = t(where.installed ? 'toolReinstall' : 'toolInstall');
    $('toolInstall').dataset.t = where.installed ? 'toolReinstall' : 'toolInstall';
  }

  function refresh() {
    return host.call('getAgentInstallPath').then(function (w) {
      where = w || {path: '', dir: '', installed: false};
      return host.call('isProcessRunning', {process: TOOL_PROCESS}).then(function (r) { return r; }, function (e) {
        if (notHandled(e)) throw e;
        return null;
      });
    }).then(function (r) {
      runningNow = r === null ? null : !!r;
      if (!runningNow) mappingsStopped = false;
      showFacts();
    }, report);
  }

  $('toolRefresh').addEventListener('click', function () { var b = this; app.busy(b, refresh); });

  $('toolInstall').addEventListener('click', function () {
    var b = this;
    var started = Date.now();
    var tick = setInterval(function () {
      line(t('toolDownloading') + ' ' + t('elapsed', Math.floor((Date.now() - started) / 1000)), 'busy');
    }, 1000);
    line(t('toolDownloading'), 'busy');
    app.busy(b, function () {
      return host.call('downloadAgentInstaller', undefined, 1800000).then(function (installer) {
        clearInterval(tick);
        line(t('toolInstalling'), 'busy');
        var dir = where && where.dir ? where.dir : '';
        return host.call('installAgent', {installer: installer, path: dir}, 3600000);
      });
    }).then(function () {
      clearInterval(tick);
      lineKey('toolInstalled', 'good');
      return refresh();
    }, function (e) { clearInterval(tick); report(e); });
  });

  // Run starts the tool only when it is not running already (a second copy
  // would fight the first for its pipe); Stop asks the running copy to stop
  // its mappings, and the process goes on running.
  function run(start, button) {
    if (!where || !where.installed) return;
    app.busy(button, function () {
      var check = start ? host.call('isProcessRunning', {process: TOOL_PROCESS}).catch(function () { return false; })
        : Promise.resolve(false);
      return check.then(function (already) {
        if (already) return 'already';
        return host.call('runAgent', {exePath: where.path, start: start});
      });
    }).then(function (r) {
      if (r === 'already') {
        runningNow = true;
        showFacts();
        return lineKey('toolAlreadyRunning', '');
      }
      mappingsStopped = !start;
      lineKey(start ? 'started' : 'toolMappingsStoppedSaid', 'good');
      showFacts();
      setTimeout(refresh, 1500);  // the tool takes a moment to show in the process list
    }, report);
  }
  $('toolRun').addEventListener('click', function () { run(true, this); });
  $('toolStop').addEventListener('click', function () { run(false, this); });

  // "9100:19100, 80:10080" -> {"9100": 19100, "80": 10080}
  function parsePortMap(text) {
    var map = {};
    var ok = text.split(',').map(function (s) { return s.trim(); }).filter(Boolean).every(function (pair) {
      var m = /^(\d{1,5})\s*:\s*(\d{1,5})$/.exec(pair);
      if (!m || Number(m[1]) > 65535 || Number(m[2]) > 65535) return false;
      map[m[1]] = Number(m[2]);
      return true;
    });
    return ok ? map : null;
  }

  $('toolForm').addEventListener('submit', function (e) {
    e.preventDefault();
    var map = parsePortMap($('toolPortMap').value);
    if (!map) {
      lineKey('badPortMap', 'bad');
      $('toolPortMap').focus();
      return;
    }
    var entry = {deviceId: $('toolDevice').value.trim(), password: $('toolKey').value, localIp: $('toolLocalIp').value.trim(),
      remark: $('toolRemark').value, portChecked: true, webPort: Number($('toolWebPort').value) || 0, portMap: map,
      disableP2P: $('toolNoP2p').checked, useCompress: $('toolCompress').checked, mems: 0};
    $('toolKey').value = '';  // the password leaves the page with this call
    var exePath = where ? where.path : '';
    var b = this.querySelector('button[type=submit]');
    app.busy(b, function () { return host.call('applyConfig', {exePath: exePath, proxyConfig: entry}); }).then(function () {
      entry = null;
      lineKey('configSaved', 'good');
    }, function (err) { entry = null; report(err); });
  });

  // The configuration as read back, with every password hidden.
  $('toolRead').addEventListener('click', function () {
    var b = this;
    app.busy(b, function () { return host.call('getAgentConfig'); }).then(function (data) {
      show(data);
    }, function (err) {
      if (notHandled(err)) return;
      if (err.data) show(err.data);
      report(err);
    });
  });

  function show(data) {
    var pre = $('toolConfigText');
    if (!data) {
      pre.hidden = true;
      lineKey('configEmpty', '');
      return;
    }
    var cfg = JSON.parse(JSON.stringify(data.config || {}));
    (cfg.proxyList || []).forEach(function (p) { if (p && p.password) p.password = '••••'; });
    pre.textContent = (data.path ? data.path + '\n' : '') + JSON.stringify(cfg, null, 2);
    pre.hidden = false;
    line('');
  }

  i18n.onChange(function () {
    showFacts();
    if (!lineFn) return;
    var v = lineFn();
    if (v && v.text !== undefined) app.explained($('toolState'), v); else app.say($('toolState'), v[0], v[1]);
  });
  app.page('tool', {show: function () { if (!unavailable) refresh(); }});
})();
