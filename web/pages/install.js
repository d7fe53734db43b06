// Install a printer for a box, as one guided flow: box, driver, name, then
// the host's steps one after the other (download and unpack the driver
// package when there is one, port, printer, default, test page). A failed
// step shows the host's message and can be retried alone; Back keeps every
// choice, and steps already done with the same inputs are not run again.
(function () {
  'use strict';
  var $ = app.$;
  var step = 1;
  var drivers = null;       // the system's driver names, read once
  var done = {};            // task key -> its result, for tasks that succeeded
  var tasks = [];           // the run of step 4
  var running = false;
  var failedAt = -1;
  var clock = null;

  var IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  var HOSTNAME = /^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;

  function error(text) { $('installError').textContent = text || ''; }

  function driverHow() { return document.querySelector('input[name=driverHow]:checked').value; }

  // ---- step 1: the box ----
  function renderBoxes() {
    var list = $('installBoxList');
    list.textContent = '';
    var ips = app.boxes.ips();
    if (!ips.length) list.appendChild(app.el('p', {class: 'muted', text: t('noBoxesYet')}));
    ips.forEach(function (ip) {
      var input = app.el('input', {type: 'radio', name: 'installBox', value: ip});
      input.checked = $('installHost').value === ip;
      input.addEventListener('change', function () {
        $('installHost').value = ip;
        suggestName();
      });
      list.appendChild(app.el('label', {class: 'choice'}, [input, document.createTextNode(' ' + app.boxes.label(ip))]));
    });
  }

  function chooseBox(ip) {
    $('installHost').value = ip || '';
    $('queueName').dataset.touched = '';
    suggestName();
    goto(1);
    renderBoxes();
  }

  function suggestName() {
    if ($('queueName').dataset.touched) return;
    var b = app.boxes.map[$('installHost').value.trim()];
    $('queueName').value = b ? (b.name || b.username || 'Marlin') : ($('installHost').value.trim() ? 'Marlin ' + $('installHost').value.trim() : '');
  }

  function checkBox() {
    var hostText = $('installHost').value.trim();
    var port = Number($('installPort').value);
    if (!hostText) return t('needBox');
    if (!IPV4.test(hostText) && !HOSTNAME.test(hostText)) return t('badAddress');
    if (!(port >= 1 && port <= 65535 && Math.floor(port) === port)) return t('badPort');
    return '';
  }

  // ---- step 2: the driver ----
  function showDriverHow() {
    var how = driverHow();
    $('driverInstalledBox').hidden = how !== 'installed';
    $('driverPpdBox').hidden = how !== 'ppd';
    $('driverUrlBox').hidden = how !== 'url';
    if (how === 'installed') loadDrivers();
  }

  function loadDrivers() {
    if (drivers) return;
    app.say($('driverState'), t('loadingDrivers'), 'busy');
    host.call('getPrinterDriverList', undefined, 60000).then(function (list) {
      drivers = Array.isArray(list) ? list : [];
      filterDrivers();
    }, function (e) {
      app.say($('driverState'), t('failed') + i18n.hostError(e), 'bad');
    });
  }

  function filterDrivers() {
    if (!drivers) return;
    var words = $('driverFilter').value.toLowerCase().split(/\s+/).filter(Boolean);
    var select = $('driverSelect');
    var keep = select.value;
    select.textContent = '';
    var shown = drivers.filter(function (d) {
      var low = String(d).toLowerCase();
      return words.every(function (w) { return low.indexOf(w) >= 0; });
    });
    shown.forEach(function (d) { select.appendChild(app.el('option', {value: d, text: d})); });
    if (keep && shown.indexOf(keep) >= 0) select.value = keep;
    app.say($('driverState'), t('driversCount', shown.length));
  }

  function checkDriver() {
    var how = driverHow();
    if (how === 'installed' && !$('driverSelect').value) return t('needDriver');
    if (how === 'ppd' && !$('ppdPath').value.trim()) return t('needDriver');
    if (how === 'url' && (!$('archiveUrl').value.trim() || !$('archiveFile').value.trim())) return t('needDriver');
    return '';
  }

  // ---- step 4: the run ----
  function choices() {
    var hostText = $('installHost').value.trim();
    var box = app.boxes.map[hostText] || {};
    return {
      host: hostText, port: Number($('installPort').value), how: driverHow(),
      model: driverHow() === 'installed' ? $('driverSelect').value : driverHow() === 'url' ? $('archiveModel').value.trim() : '',
      ppd: $('ppdPath').value.trim(), url: $('archiveUrl').value.trim(), md5: $('archiveMd5').value.trim(),
      archiveFile: $('archiveFile').value.trim(), name: $('queueName').value.trim(),
      deviceId: box.username || '', makeDefault: $('optDefault').checked, testPage: $('optTest').checked,
      qr: $('optQr').checked
    };
  }

  function fileNameOf(url) {
    var path = url.split(/[?#]/)[0];
    var name = path.slice(path.lastIndexOf('/') + 1);
    return name || 'driver';
  }

  // Each task: a label, the inputs that make its key, and what it runs.
  // `r` holds the results of the tasks before it (download path, unpacked
  // folder, port name).
  function plan(c) {
    var list = [];
    if (c.how === 'url') {
      list.push({label: 'runDownload', key: ['dl', c.url, c.md5], timeout: 1800000, run: function () {
        return host.call('downloadDriver', {driver: {pack: {url: c.url}, md5: c.md5, filename: fileNameOf(c.url)}},
          this.timeout).then(function (path) {
          if (!path || !String(path).trim()) throw new Error(t('downloadFailed'));
          return path;
        });
      }});
      list.push({label: 'runExtract', key: ['x', c.url, c.md5], timeout: 300000, run: function (r) {
        return host.call('extractFile', {filepath: r.runDownload}, this.timeout);
      }});
    }
    list.push({label: 'runPort', key: ['port', c.host, c.port], timeout: 320000, run: function () {
      return host.call('createPrinterPort', {host: c.host, port: c.port}, this.timeout);
    }});
    list.push({label: 'runPrinter', key: ['printer', c.host, c.port, c.how, c.model, c.ppd, c.url, c.md5, c.archiveFile, c.name],
      timeout: 130000, run: function (r) {
        var p = {printerModel: c.model, printerName: c.name, portName: r.runPort, method: 'printui',
          extractPath: '', infPath: ''};
        if (c.how === 'ppd') p.infPath = c.ppd;
        if (c.how === 'url') { p.extractPath = r.runExtract; p.infPath = c.archiveFile; }
        return host.call('addPrinter', p, this.timeout);
      }});
    if (c.makeDefault)
      list.push({label: 'runDefault', optional: true, key: ['default', c.name], timeout: 30000, run: function () {
        return host.call('setDefaultPrinter', {printerName: c.name}, this.timeout);
      }});
    if (c.testPage)
      // A test page is printed each time it is asked for.
      list.push({label: 'runTest', optional: true, key: null, timeout: 90000, run: function (r) {
        return host.call('printTestPage', {printerModel: c.model, printerName: c.name, printerPort: r.runPort,
          deviceId: c.deviceId, deviceKey: '', printerRemark: '', showQrCode: c.qr, showAccount: false}, this.timeout);
      }});
    // A later task's key includes the keys before it: a new port means a new printer.
    var chain = '';
    list.forEach(function (task) {
      chain += JSON.stringify(task.key);
      task.key = task.key ? chain : null;
      task.state = task.key && done.hasOwnProperty(task.key) ? 'done' : 'waiting';
      task.result = task.state === 'done' ? done[task.key] : undefined;
    });
    return list;
  }

  function renderRun() {
    var ul = $('runList');
    ul.textContent = '';
    tasks.forEach(function (task) {
      var words = {waiting: 'stWaiting', running: 'stRunning', done: 'stDone', failed: 'stFailed', skipped: 'stSkipped'};
      var li = app.el('li', {class: 'task ' + task.state, 'data-task': task.label}, [
        app.el('span', {class: 'mark', 'aria-hidden': 'true'}),
        app.el('span', {class: 'grow', text: t(task.label)}),
        app.el('span', {class: 'word', text: t(words[task.state]) + (task.state === 'running' && task.started ?
          ' · ' + t('elapsed', Math.floor((Date.now() - task.started) / 1000)) : '')})
      ]);
      if (task.state === 'failed' && task.error) li.appendChild(app.el('div', {class: 'why', text: task.error}));
      ul.appendChild(li);
    });
  }

  function results() {
    var r = {};
    tasks.forEach(function (task) { if (task.state === 'done') r[task.label] = task.result; });
    return r;
  }

  function runFrom(i) {
    if (running) return;
    running = true;
    failedAt = -1;
    error('');
    updateButtons();
    app.say($('runMessage'), t('installing'), 'busy');
    clock = setInterval(renderRun, 1000);
    (function next(at) {
      while (at < tasks.length && (tasks[at].state === 'done' || tasks[at].state === 'skipped')) at++;
      if (at >= tasks.length) return finish(-1);
      var task = tasks[at];
      task.state = 'running';
      task.error = '';
      task.started = Date.now();
      renderRun();
      Promise.resolve().then(function () { return task.run(results()); }).then(function (value) {
        task.state = 'done';
        task.result = value;
        if (task.key) done[task.key] = value;
        renderRun();
        next(at + 1);
      }, function (e) {
        task.state = 'failed';
        task.error = i18n.hostError(e);
        renderRun();
        finish(at);
      });
    })(i);
  }

  function finish(at) {
    running = false;
    clearInterval(clock);
    failedAt = at;
    if (at < 0) {
      app.say($('runMessage'), t('installDone'), 'good');
      app.status(t('installDone'));
    } else {
      app.say($('runMessage'), t('installFailed'), 'bad');
    }
    updateButtons();
    var focus = at < 0 ? $('installAgain') : $('installRetry');
    focus.focus();
  }

  // ---- navigation ----
  function updateButtons() {
    $('installBack').disabled = step === 1 || running;
    $('installNext').hidden = step === 4;
    $('installNext').textContent = step === 3 ? t('install') : t('next');
    $('installRetry').hidden = !(step === 4 && !running && failedAt >= 0);
    $('installSkip').hidden = !(step === 4 && !running && failedAt >= 0 && tasks[failedAt].optional);
    $('installAgain').hidden = !(step === 4 && !running && failedAt < 0 && tasks.length &&
      tasks.every(function (task) { return task.state === 'done' || task.state === 'skipped'; }));
    $('installShowPrinters').hidden = $('installAgain').hidden;
  }

  function goto(n) {
    step = n;
    for (var i = 1; i <= 4; i++) $('step' + i).hidden = i !== n;
    document.querySelectorAll('#installSteps li').forEach(function (li) {
      var s = Number(li.dataset.step);
      li.className = s === n ? 'current' : s < n ? 'past' : '';
      if (s === n) li.setAttribute('aria-current', 'step'); else li.removeAttribute('aria-current');
    });
    error('');
    if (n === 2) showDriverHow();
    updateButtons();
    var first = $('step' + n).querySelector('input:not([type=radio]):not([hidden]), select, input[type=radio]:checked');
    if (n === 2) first = document.querySelector('input[name=driverHow]:checked');
    if (first && n !== 4) first.focus();
  }

  function nextStep() {
    if (running) return;
    var problem = step === 1 ? checkBox() : step === 2 ? checkDriver() : step === 3 && !$('queueName').value.trim() ? t('needName') : '';
    if (problem) {
      error(problem);
      return;
    }
    if (step < 3) return goto(step + 1);
    goto(4);
    tasks = plan(choices());
    renderRun();
    runFrom(0);
  }

  function discoverHere() {
    var button = $('installDiscover');
    app.say($('installDiscoverState'), t('searching'), 'busy');
    app.busy(button, function () {
      return app.boxes.discover().then(function () {
        app.say($('installDiscoverState'), t('found', app.boxes.ips().length), 'good');
      }, function (e) {
        app.say($('installDiscoverState'), t('failed') + i18n.hostError(e), 'bad');
      });
    });
  }

  $('installNext').addEventListener('click', nextStep);
  $('installBack').addEventListener('click', function () { if (!running && step > 1) goto(step - 1); });
  $('installRetry').addEventListener('click', function () { if (failedAt >= 0) runFrom(failedAt); });
  $('installSkip').addEventListener('click', function () {
    if (failedAt < 0) return;
    tasks[failedAt].state = 'skipped';
    renderRun();
    runFrom(failedAt);
  });
  $('installAgain').addEventListener('click', function () {
    tasks = [];
    $('queueName').dataset.touched = '';
    chooseBox('');
  });
  $('installDiscover').addEventListener('click', discoverHere);
  $('installShowPrinters').addEventListener('click', function () { app.select('printers', true, true); });
  $('installHost').addEventListener('input', function () {
    document.querySelectorAll('input[name=installBox]').forEach(function (r) { r.checked = r.value === $('installHost').value.trim(); });
    suggestName();
  });
  $('queueName').addEventListener('input', function () { $('queueName').dataset.touched = '1'; });
  document.querySelectorAll('input[name=driverHow]').forEach(function (r) { r.addEventListener('change', showDriverHow); });
  $('driverFilter').addEventListener('input', filterDrivers);
  // The host's own file picker gives a path the host can read.
  $('ppdBrowse').addEventListener('click', function () {
    var button = this;
    app.busy(button, function () {
      return host.call('pickFile', {title: t('ppdPath'), patterns: ['*.ppd', '*.PPD', '*.ppd.gz']}, 3600000);
    }).then(function (path) {
      if (path) $('ppdPath').value = path;
      $('ppdPath').focus();
    }, function (e) { error(i18n.hostError(e)); });
  });
  // Enter in a field goes on, as in a form.
  $('install').addEventListener('keydown', function (e) {
    if (e.key !== 'Enter') return;
    if (e.target.tagName === 'INPUT' || e.target.tagName === 'SELECT') {
      e.preventDefault();
      nextStep();
    }
  });

  app.boxes.onChange(renderBoxes);
  window.installFlow = {chooseBox: chooseBox};
  app.page('install', {
    show: function () {
      renderBoxes();
      if (!$('installHost').value && app.boxes.ips().length === 1) chooseBox(app.boxes.ips()[0]);
      updateButtons();
    }
  });
  goto(1);
})();
