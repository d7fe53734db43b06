// This computer and the assistant: platform facts, version, language, and
// the log. The log is followed every 2 s while this page shows; it is only
// rewritten when it changed and nothing in it is selected, and the lines
// that reading it adds to the log are left out, so reading never grows it.
(function () {
  'use strict';
  var $ = app.$;
  var timer = null;
  var shown = '';
  var lastInfo = null;
  var OWN_LINES = /(onJsCallEvent|onJsCall res) \S+ getLogs \[truncated\]/;

  function platform() {
    // The platform code and the assistant's type are for the host's own
    // lookups; they mean nothing to a user and are not shown.
    return host.call('getPlatformInfo').then(function (info) {
      lastInfo = info;
      app.facts($('platform'), [[t('system'), info.system], [t('toolVersion'), info.toolVersion],
        [t('machineGUID'), info.machineGUID]]);
      app.status('Tessaly ' + info.toolVersion + ' · ' + info.system);
    }, function (e) { app.status(errors.explain(e).text); });
  }

  function selectionInside(node) {
    var sel = window.getSelection();
    return !!sel && !sel.isCollapsed && (node.contains(sel.anchorNode) || node.contains(sel.focusNode));
  }

  function loadLogs() {
    return host.call('getLogs', undefined, 15000).then(function (text) {
      var lines = String(text || '').split('\n').filter(function (l) { return !OWN_LINES.test(l); });
      var clean = lines.join('\n');
      var pre = $('logText');
      if (clean === shown || selectionInside(pre)) return;
      var atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      pre.textContent = clean;
      shown = clean;
      if (atEnd) pre.scrollTop = pre.scrollHeight;
      app.say($('logState'), '');
    }, function (e) { app.fail($('logState'), e); });
  }

  function follow() {
    clearInterval(timer);
    timer = null;
    if ($('followLogs').checked && app.current() === 'about')
      timer = setInterval(function () { if (!document.hidden) loadLogs(); }, 2000);
  }

  $('refreshLogs').addEventListener('click', function () { var b = this; app.busy(b, loadLogs); });
  $('followLogs').addEventListener('change', follow);
  $('copyLogs').addEventListener('click', function () {
    var b = this;
    app.busy(b, function () { return host.call('writeClipboard', {txt: shown}); }).then(function () {
      app.say($('logState'), t('copied'), 'good');
    }, function (e) { app.fail($('logState'), e); });
  });

  $('langName').textContent = t('langName');
  i18n.onChange(function () {
    $('langName').textContent = t('langName');
    if (lastInfo) app.facts($('platform'), [[t('system'), lastInfo.system], [t('toolVersion'), lastInfo.toolVersion],
      [t('machineGUID'), lastInfo.machineGUID]]);
  });
  // The footer names version and system from the start.
  platform();
  app.page('about', {
    show: function () {
      platform();
      loadLogs();
      follow();
    },
    hide: function () {
      clearInterval(timer);
      timer = null;
    }
  });
})();
