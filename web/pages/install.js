// Install a printer for a box, as one guided flow: box, driver, name, then
// the host's steps one after the other (download and unpack the driver
// package, or read the chosen PPD file; port, printer, test page, default).
// What the page says is what the host checked: the box is asked whether it
// answers before the run, the test page counts as sent only when the print
// service completed it, and the default changes only after that. A failed
// step can be retried alone; a run can be cancelled after its current step
// and what it created undone.
(function () {
  'use strict';
  var $ = app.$;
  var step = 1;
  var drivers = null;       // the system's driver names, once read
  var driversFailed = null; // the failure of the last listing
  var done = {};            // task key -> its result, for tasks that succeeded
  var tasks = [];           // the run of step 4
  var running = false;
  var cancelRequested = false;
  var cancelled = false;
  var failedAt = -1;
  var clock = null;
  var reachOk = {};         // "host:port" the box answered at, or the user chose to go on
  var replaceOk = '';       // the queue the user chose to replace
  var before = null;        // {names: [lower-case queue names], ports: [..], defaultName} before the run
  var created = {};         // what this run made: {queue, port, portName, name}
  var lastError = null;     // () -> text, redrawn on a language change
  var outcome = null;       // () -> [text, kind] of the run's end

  var IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  var HOSTNAME = /^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;

  function error(fn) {
    lastError = typeof fn === 'function' ? fn : fn ? function () { return fn; } : null;
    var el = $('installError');
    el.textContent = '';
    el.removeAttribute('data-error');
    if (!lastError) return;
    var v = lastError();
    if (v && typeof v === 'object') app.explained(el, v);
    else el.textContent = v || '';
  }

  function choiceButtons(which) {
    $('installChoice').hidden = !which;
    $('installGoOn').hidden = which !== 'reach';
    $('installReplace').hidden = which !== 'name';
    $('installFreeName').hidden = which !== 'name';
  }

  function driverHow() { return document.querySelector('input[name=driverHow]:checked').value; }

  // The queue name the host makes of a printer name (printer_install's rule).
  function queueName(name) {
    var out = '';
    for (var i = 0; i < name.length; i++) {
      var c = name.charAt(i), u = name.charCodeAt(i);
      out += u <= 32 || u === 127 || '/\\?\'"#'.indexOf(c) >= 0 ? '_' : c;
    }
    return out.slice(0, 127).toLowerCase();
  }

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
    if (running) return;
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

  function boxAddr() { return $('installHost').value.trim() + ':' + Number($('installPort').value); }

  // Asks the host whether the box takes a connection at its print port.
  // A host without the row lets the flow go on.
  function checkReach() {
    var addr = boxAddr();
    if (reachOk[addr]) return Promise.resolve(true);
    var next = $('installNext');
    var el = $('installError');
    app.say(el, t('checkingReach', addr), 'busy');
    lastError = function () { return t('checkingReach', addr); };
    return app.busy(next, function () {
      return host.call('isReachable', {host: $('installHost').value.trim(), port: Number($('installPort').value), timeout: 3000}, 15000);
    }).then(function (yes) {
      el.classList.remove('busy');
      if (yes) reachOk[addr] = true;
      return !!yes;
    }, function () {
      el.classList.remove('busy');
      return true;
    });
  }

  // ---- step 2: the driver ----
  function showDriverHow() {
    var how = driverHow();
    $('driverInstalledBox').hidden = how !== 'installed';
    $('driverPpdBox').hidden = how !== 'ppd';
    $('driverUrlBox').hidden = how !== 'url';
    if (how === 'installed') loadDrivers();
  }

  // A failed listing (the print service down) offers to start the service
  // and reads the list again.
  function loadDrivers(force) {
    if ((drivers && !force) || loadDrivers.busy) return;
    loadDrivers.busy = true;
    $('driverRecover').hidden = true;
    app.say($('driverState'), t('loadingDrivers'), 'busy');
    host.call('getPrinterDriverList', undefined, 60000).then(function (list) {
      loadDrivers.busy = false;
      if (!Array.isArray(list)) {
        driversFailed = {key: 'driverList', text: errors.text('driverList'), detail: ''};
        drivers = null;
        showDriversFailed();
        return;
      }
      driversFailed = null;
      drivers = list;
      filterDrivers();
    }, function (e) {
      loadDrivers.busy = false;
      drivers = null;
      driversFailed = errors.explain(e);
      showDriversFailed();
    });
  }

  function showDriversFailed() {
    $('driverSelect').textContent = '';
    app.explained($('driverState'), driversFailed);
    $('driverRecover').hidden = false;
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

  // ---- step 3: the name ----
  // The installed printers as they are now: names, ports and the default.
  function readBefore() {
    return host.call('getPrinterInfoList', undefined, 60000).then(function (list) {
      list = Array.isArray(list) ? list : [];
      var def = list.filter(function (p) { return p.IsDefault === true; })[0];
      return {names: list.map(function (p) { return queueName(String(p.Name)); }),
        ports: list.map(function (p) { return String(p.PortName || ''); }),
        defaultName: def ? def.Name : null, knowsDefault: list.some(function (p) { return p.IsDefault !== undefined; })};
    }, function () { return null; });
  }

  // "Name (2)", "Name (3)", … the first that is not taken.
  function freeName(name, names) {
    for (var k = 2; k < 1000; k++) {
      var n = name + ' (' + k + ')';
      if (names.indexOf(queueName(n)) < 0) return n;
    }
    return name;
  }

  function checkName() {
    var name = $('queueName').value.trim();
    var next = $('installNext');
    return app.busy(next, readBefore).then(function (b) {
      before = b;
      if (!b || replaceOk === queueName(name) || b.names.indexOf(queueName(name)) < 0) return true;
      var other = freeName(name, b.names);
      $('installFreeName').textContent = t('useFreeName', other);
      $('installFreeName').dataset.name = other;
      error(function () { return t('nameExists', name); });
      choiceButtons('name');
      $('installReplace').focus();
      return false;
    });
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

  function hostFailure(cmd, msg) {
    var e = new Error(msg);
    e.name = 'HostError';
    e.cmd = cmd;
    e.code = 0;
    e.hostMsg = msg;
    return e;
  }

  // Each task: a label, the inputs that make its key, and what it runs.
  // `r` holds the results of the tasks before it.
  function plan(c) {
    var list = [];
    var addr = c.host + ':' + c.port;
    if (c.how === 'url') {
      list.push({label: 'runDownload', driver: true, key: ['dl', c.url, c.md5], timeout: 1800000, run: function () {
        // A failed download answers code 0 and " ", its cause in msg.
        return host.call('downloadDriver', {driver: {pack: {url: c.url}, md5: c.md5, filename: fileNameOf(c.url)}},
          this.timeout, true).then(function (env) {
          var path = env && env.data;
          if (!path || !String(path).trim()) throw hostFailure('downloadDriver', (env && env.msg) || 'download failed');
          return path;
        });
      }});
      list.push({label: 'runExtract', driver: true, key: ['x', c.url, c.md5], timeout: 300000, run: function (r) {
        return host.call('extractFile', {filepath: r.runDownload}, this.timeout);
      }});
    }
    if (c.how === 'ppd') {
      // The chosen file is read with the user's rights and copied into a
      // private folder; the printer is installed from that copy.
      list.push({label: 'runImport', driver: true, key: ['ppd', c.ppd], timeout: 60000, run: function () {
        return host.call('importPpd', {path: c.ppd}, this.timeout).then(function (d) {
          return {extractPath: d && d.extractPath || '', infPath: d && d.infPath || ''};
        }, function (e) {
          if (host.isUnhandled(e)) return {extractPath: '', infPath: c.ppd};
          throw e;
        });
      }});
    }
    list.push({label: 'runPort', key: ['port', c.host, c.port], timeout: 320000, run: function () {
      var portUsed = before && before.ports.indexOf(addr) >= 0;
      return host.call('createPrinterPort', {host: c.host, port: c.port}, this.timeout).then(function (name) {
        if (!portUsed) created.port = name || addr;
        return name;
      });
    }});
    list.push({label: 'runPrinter', key: ['printer', c.host, c.port, c.how, c.model, c.ppd, c.url, c.md5, c.archiveFile, c.name],
      timeout: 130000, run: function (r) {
        var p = {printerModel: c.model, printerName: c.name, portName: r.runPort, method: 'printui',
          extractPath: '', infPath: ''};
        if (c.how === 'ppd') { p.extractPath = r.runImport.extractPath; p.infPath = r.runImport.infPath; }
        if (c.how === 'url') { p.extractPath = r.runExtract; p.infPath = c.archiveFile; }
        var existed = before && before.names.indexOf(queueName(c.name)) >= 0;
        return host.call('addPrinter', p, this.timeout).then(function (v) {
          if (!existed) created.queue = c.name;
          return v;
        });
      }});
    if (c.testPage)
      // A test page is printed each time it is asked for, unless the one
      // before still waits in the queue: then that one is followed again.
      list.push({label: 'runTest', optional: true, key: null, timeout: 90000, run: function (r, task) {
        var follow = function (d) {
          return jobs.follow(c.name, d, addr, function (now) { task.note = now.say; renderRun(); },
            function () { return cancelRequested; }).then(function (end) {
            task.note = null;
            if (!end.ok) {
              if (end.data && !/^(canceled|aborted|completed)$/.test(end.data.jobState)) task.job = end.data;
              var e = new Error(end.text);
              e.silent = !!end.silent;
              e.say = end.say;
              throw e;
            }
            task.job = null;
            task.okText = end.say;
            return end.data;
          });
        };
        if (task.job && task.job.jobId) {
          return host.call('getJobState', {printerName: c.name, jobId: task.job.jobId}, 10000).then(follow);
        }
        return host.call('printTestPage', {printerModel: c.model, printerName: c.name, printerPort: r.runPort,
          deviceId: c.deviceId, deviceKey: '', printerRemark: '', showQrCode: c.qr, showAccount: false}, this.timeout)
          .then(function (d) {
            if (!jobs.isJob(d)) { task.okText = function () { return t('jobHanded'); }; return d; }
            return follow(d);
          });
      }});
    // The default changes only once the test page went out (or none was asked for).
    if (c.makeDefault)
      list.push({label: 'runDefault', optional: true, key: ['default', c.name], timeout: 30000, run: function () {
        return host.call('setDefaultPrinter', {printerName: c.name}, this.timeout).then(function (v) {
          created.defaultSet = true;
          return v;
        });
      }});
    // A later task's key includes the keys before it: a new port means a new
    // printer. The driver's own tasks stay out of the chain (the printer's
    // key names the driver already), so another driver keeps the port.
    var chain = '';
    list.forEach(function (task) {
      var own = JSON.stringify(task.key);
      if (!task.driver) chain += own;
      task.key = task.key ? (task.driver ? own : chain) : null;
      task.state = task.key && done.hasOwnProperty(task.key) ? 'done' : 'waiting';
      task.result = task.state === 'done' ? done[task.key] : undefined;
    });
    return list;
  }

  var WORDS = {waiting: 'stWaiting', running: 'stRunning', done: 'stDone', failed: 'stFailed', skipped: 'stSkipped',
    notrun: 'stNotRun', cancelled: 'stCancelled'};

  function renderRun() {
    var ul = $('runList');
    ul.textContent = '';
    tasks.forEach(function (task) {
      var li = app.el('li', {class: 'task ' + task.state, 'data-task': task.label}, [
        app.el('span', {class: 'mark', 'aria-hidden': 'true'}),
        app.el('span', {class: 'grow', text: t(task.label)}),
        app.el('span', {class: 'word', text: t(WORDS[task.state]) + (task.state === 'running' && task.started ?
          ' · ' + t('elapsed', Math.floor((Date.now() - task.started) / 1000)) : '')})
      ]);
      if ((task.state === 'failed' || task.state === 'cancelled') && task.error) {
        var why = app.el('div', {class: 'why'});
        app.explained(why, failureOf(task.error));
        li.appendChild(why);
      } else if (task.state === 'running' && task.note) {
        li.appendChild(app.el('div', {class: 'why muted', text: task.note()}));
      } else if (task.state === 'done' && task.okText) {
        li.appendChild(app.el('div', {class: 'why good', text: task.okText()}));
      }
      ul.appendChild(li);
    });
  }

  function results() {
    var r = {};
    tasks.forEach(function (task) { if (task.state === 'done') r[task.label] = task.result; });
    return r;
  }

  // A task's failure as the sentence to show: the host's answer through the
  // table, or the page's own sentence (the test page's outcome).
  function failureOf(e) {
    if (e && e.name === 'HostError') return errors.explain(e);
    return {key: e && e.silent ? 'boxSilent' : 'job', text: e && e.say ? e.say() : String(e && e.message || e), detail: ''};
  }

  function runFrom(i) {
    if (running) return;
    running = true;
    cancelRequested = false;
    cancelled = false;
    failedAt = -1;
    outcome = null;
    error('');
    choiceButtons('');
    updateButtons();
    app.say($('runMessage'), t('installing'), 'busy');
    app.closeGuard(true);
    clock = setInterval(renderRun, 1000);
    (function next(at) {
      while (at < tasks.length && (tasks[at].state === 'done' || tasks[at].state === 'skipped')) at++;
      if (at >= tasks.length) return finish(-1);
      if (cancelRequested) return finishCancelled(at);
      var task = tasks[at];
      task.state = 'running';
      task.error = null;
      task.okText = null;
      task.started = Date.now();
      renderRun();
      Promise.resolve().then(function () { return task.run(results(), task); }).then(function (value) {
        task.state = 'done';
        task.result = value;
        if (task.key) done[task.key] = value;
        renderRun();
        app.announce(t('stepAnnounce', t(task.label), t('stDone')));
        next(at + 1);
      }, function (e) {
        task.error = e;
        if (cancelRequested) {
          // Stopped for the cancel; what it saw last stays below it.
          task.state = 'cancelled';
          renderRun();
          return finishCancelled(at + 1);
        }
        task.state = 'failed';
        renderRun();
        app.announce(t('stepAnnounce', t(task.label), t('stFailed')) + ' ' + failureOf(e).text);
        finish(at);
      });
    })(i);
  }

  function stopRun() {
    running = false;
    clearInterval(clock);
    app.closeGuard(false);
  }

  function finish(at) {
    stopRun();
    failedAt = at;
    if (at < 0) {
      var test = tasks.filter(function (x) { return x.label === 'runTest'; })[0];
      var def = tasks.filter(function (x) { return x.label === 'runDefault'; })[0];
      outcome = function () {
        if (test && test.state !== 'done') return [t('testNotSent'), 'bad'];
        if (def && def.state === 'done') return [t('installDoneDefault'), 'good'];
        return [test ? t('installDone') : t('installDoneNoTest'), 'good'];
      };
    } else {
      outcome = function () { return [t('installFailed'), 'bad']; };
    }
    showOutcome();
    updateButtons();
    var focus = at < 0 ? $('installAgain') : $('installRetry');
    focus.focus();
  }

  function finishCancelled(at) {
    stopRun();
    cancelled = true;
    failedAt = -1;
    for (var k = at; k < tasks.length; k++) if (tasks[k].state === 'waiting') tasks[k].state = 'notrun';
    renderRun();
    outcome = function () { return [t('runCancelled'), 'bad']; };
    showOutcome();
    app.announce(t('runCancelled'));
    updateButtons();
    (somethingCreated() ? $('installUndo') : $('installAgain')).focus();
  }

  function showOutcome() {
    if (!outcome) return app.say($('runMessage'), '');
    var o = outcome();
    app.say($('runMessage'), o[0], o[1]);
  }

  function somethingCreated() { return !!(created.queue || created.port || created.defaultSet); }

  // Takes back what this run made: the queue (its jobs go with it), the
  // port record when no printer used it before, and the default as it was.
  function undo() {
    var b = $('installUndo');
    app.say($('runMessage'), t('undoing'), 'busy');
    var problems = [];
    var steps = [];
    if (created.queue) steps.push(function () { return host.call('removePrinter', {printerName: created.queue}, 60000); });
    if (created.port) steps.push(function () { return host.call('removePrinterPort', {name: created.port}, 60000); });
    if (created.defaultSet && before && before.defaultName)
      steps.push(function () { return host.call('setDefaultPrinter', {printerName: before.defaultName}, 30000); });
    app.busy(b, function () {
      return steps.reduce(function (p, fn) {
        return p.then(fn).catch(function (e) { problems.push(errors.explain(e)); });
      }, Promise.resolve());
    }).then(function () {
      if (problems.length) {
        outcome = function () { return [t('undoFailed') + problems.map(function (x) { return x.text; }).join(' '), 'bad']; };
      } else {
        created = {};
        done = {};
        tasks.forEach(function (task) { if (task.state === 'done') task.state = 'notrun'; });
        renderRun();
        outcome = function () { return [t('undone'), 'good']; };
      }
      showOutcome();
      app.announce($('runMessage').textContent);
      updateButtons();
      $('installAgain').hidden = false;
      $('installAgain').focus();
    });
  }

  // ---- navigation ----
  function updateButtons() {
    var ended = step === 4 && !running;
    $('installBack').disabled = step === 1 || running;
    $('installNext').hidden = step === 4;
    $('installNext').textContent = step === 3 ? t('install') : t('next');
    $('installCancel').hidden = !(step === 4 && running);
    $('installCancel').disabled = cancelRequested;
    $('installRetry').hidden = !(ended && !cancelled && failedAt >= 0);
    $('installSkip').hidden = !(ended && !cancelled && failedAt >= 0 && tasks[failedAt].optional);
    $('installUndo').hidden = !(ended && (cancelled || failedAt >= 0) && somethingCreated());
    $('installAgain').hidden = !(ended && tasks.length && (cancelled ||
      tasks.every(function (task) { return task.state === 'done' || task.state === 'skipped'; })));
    $('installShowPrinters').hidden = !(ended && !cancelled && failedAt < 0 && tasks.length);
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
    choiceButtons('');
    if (n === 2) showDriverHow();
    updateButtons();
    var first = $('step' + n).querySelector('input:not([type=radio]):not([hidden]), select, input[type=radio]:checked');
    if (n === 2) first = document.querySelector('input[name=driverHow]:checked');
    if (first && n !== 4) first.focus();
  }

  function startRun() {
    created = {};
    goto(4);
    tasks = plan(choices());
    renderRun();
    runFrom(0);
  }

  function nextStep() {
    if (running || $('installNext').disabled) return;
    var problem = step === 1 ? checkBox() : step === 2 ? checkDriver() : step === 3 && !$('queueName').value.trim() ? t('needName') : '';
    if (problem) {
      error(problem);
      return;
    }
    error('');
    choiceButtons('');
    if (step === 1) {
      var addr = boxAddr();
      return checkReach().then(function (yes) {
        if (yes) return goto(2);
        error(function () { return t('boxNoAnswerAt', addr); });
        $('installError').dataset.error = 'boxSilent';
        choiceButtons('reach');
        $('installGoOn').focus();
      });
    }
    if (step === 2) return goto(3);
    checkName().then(function (ok) { if (ok) startRun(); });
  }

  function discoverHere() {
    var button = $('installDiscover');
    app.say($('installDiscoverState'), t('searching'), 'busy');
    app.busy(button, function () {
      return app.boxes.discover().then(function () {
        app.say($('installDiscoverState'), t('found', app.boxes.ips().length), 'good');
      }, function (e) {
        app.fail($('installDiscoverState'), e);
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
  $('installCancel').addEventListener('click', function () {
    if (!running) return;
    cancelRequested = true;
    app.say($('runMessage'), t('cancelling'), 'busy');
    updateButtons();
  });
  $('installUndo').addEventListener('click', undo);
  $('installGoOn').addEventListener('click', function () {
    reachOk[boxAddr()] = true;
    goto(2);
  });
  $('installReplace').addEventListener('click', function () {
    replaceOk = queueName($('queueName').value.trim());
    error('');
    choiceButtons('');
    startRun();
  });
  $('installFreeName').addEventListener('click', function () {
    $('queueName').value = this.dataset.name;
    $('queueName').dataset.touched = '1';
    error('');
    choiceButtons('');
    startRun();
  });
  $('installAgain').addEventListener('click', function () {
    tasks = [];
    created = {};
    cancelled = false;
    outcome = null;
    showOutcome();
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
  $('driverStartSpooler').addEventListener('click', function () {
    var b = this;
    app.say($('driverState'), t('working'), 'busy');
    app.busy(b, function () { return host.call('startSpooler', undefined, 190000); }).then(function () {
      loadDrivers(true);
    }, function (e) { app.fail($('driverState'), e); });
  });
  $('driverReadAgain').addEventListener('click', function () { loadDrivers(true); });
  // The host's own file picker gives a path the host can read.
  $('ppdBrowse').addEventListener('click', function () {
    var button = this;
    app.busy(button, function () {
      return host.call('pickFile', {title: t('ppdPath'), patterns: ['*.ppd', '*.PPD', '*.ppd.gz']}, 3600000);
    }).then(function (path) {
      if (path) $('ppdPath').value = path;
      $('ppdPath').focus();
    }, function (e) { error(function () { return errors.explain(e); }); });
  });
  // Enter in a field goes on, as in a form.
  $('install').addEventListener('keydown', function (e) {
    if (e.key !== 'Enter') return;
    if (e.target.tagName === 'INPUT' || e.target.tagName === 'SELECT') {
      e.preventDefault();
      nextStep();
    }
  });

  i18n.onChange(function () {
    renderBoxes();
    renderRun();
    showOutcome();
    updateButtons();
    if (lastError) error(lastError);
    if (!$('installFreeName').hidden) $('installFreeName').textContent = t('useFreeName', $('installFreeName').dataset.name);
    if (driversFailed) showDriversFailed(); else if (drivers) filterDrivers();
  });

  app.boxes.onChange(renderBoxes);
  window.installFlow = {chooseBox: chooseBox, running: function () { return running; }};
  app.page('install', {
    show: function () {
      renderBoxes();
      if (!$('installHost').value && app.boxes.ips().length === 1 && !running) chooseBox(app.boxes.ips()[0]);
      updateButtons();
    }
  });
  goto(1);
})();
