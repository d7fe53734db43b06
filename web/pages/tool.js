// The separate remote tool: whether it is installed and running, download
// and install it, write a box's entry into its configuration and read the
// configuration back, run or stop it.
(function () {
  'use strict';
  var $ = app.$;
  var TOOL_PROCESS = 'tunnelmate';
  var where = null;  // {path, dir, installed}
  var unavailable = false;

  function line(text, kind) { app.say($('toolState'), text, kind); }

  function notHandled(e) {
    if (!host.isUnhandled(e)) return false;
    unavailable = true;
    $('toolUnavailable').hidden = false;
    document.querySelectorAll('#tool button, #tool input').forEach(function (x) { x.disabled = true; });
    line('');
    return true;
  }
  function report(e) { if (!notHandled(e)) line(t('failed') + i18n.hostError(e), 'bad'); }

  function refresh() {
    return host.call('getAgentInstallPath').then(function (w) {
      where = w || {path: '', dir: '', installed: false};
      return host.call('isProcessRunning', {process: TOOL_PROCESS}).then(function (r) { return r; }, function (e) {
        if (notHandled(e)) throw e;
        return null;
      });
    }).then(function (runningNow) {
      app.facts($('toolFacts'), [[t('toolInstalled'), where.installed ? t('toolInstalled') : t('toolMissing')],
        [t('toolPath'), where.path || '—'],
        [t('toolRunning'), runningNow === null ? '—' : runningNow ? t('toolRunning') : t('toolNotRunning')]]);
      $('toolRun').disabled = $('toolStop').disabled = !where.installed;
      $('toolInstall').textContent = t(where.installed ? 'toolReinstall' : 'toolInstall');
      $('toolInstall').dataset.t = where.installed ? 'toolReinstall' : 'toolInstall';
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
      line(t('toolInstalled'), 'good');
      return refresh();
    }, function (e) { clearInterval(tick); report(e); });
  });

  function run(start, button) {
    if (!where || !where.installed) return;
    app.busy(button, function () { return host.call('runAgent', {exePath: where.path, start: start}); }).then(function () {
      line(start ? t('started') : t('stopped'), 'good');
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
      line(t('badPortMap'), 'bad');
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
      line(t('configSaved'), 'good');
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
      line(t('failed') + i18n.hostError(err), 'bad');
    });
  });

  function show(data) {
    var pre = $('toolConfigText');
    if (!data) {
      pre.hidden = true;
      line(t('configEmpty'));
      return;
    }
    var cfg = JSON.parse(JSON.stringify(data.config || {}));
    (cfg.proxyList || []).forEach(function (p) { if (p && p.password) p.password = '••••'; });
    pre.textContent = (data.path ? data.path + '\n' : '') + JSON.stringify(cfg, null, 2);
    pre.hidden = false;
    line('');
  }

  app.page('tool', {show: function () { if (!unavailable) refresh(); }});
})();
