// Printers installed on this computer, each with what one does to a
// printer: make it the default, print a test page or picture, copy another
// printer's settings, bring it online, remove it. The spooler buttons show
// when a row says the print service needs them.
(function () {
  'use strict';
  var $ = app.$;
  var printers = [];
  var imageTarget = null;
  var listFailed = null;   // the failure of the last listing, redrawn on a language change
  var lines = {};          // printer name -> () -> [text, kind] of its last action

  function spooler(info) {
    $('spoolerBar').hidden = !info;
    if (info) app.explained($('printersState'), info);
  }

  function load(focusAfter) {
    app.say($('printersState'), t('loading'), 'busy');
    return host.call('getPrinterInfoList', undefined, 60000).then(function (list) {
      printers = Array.isArray(list) ? list : [];
      listFailed = null;
      spooler(null);
      app.say($('printersState'), printers.length ? '' : t('noPrinters'));
      render();
    }, function (e) {
      printers = [];
      listFailed = errors.explain(e);
      listFailed.err = e;
      render();
      spooler({key: listFailed.key, text: t('spoolerDown') + ' ' + listFailed.text, detail: listFailed.detail});
    }).then(function () { if (focusAfter) focusAfter(); });
  }

  // The queue's state in words: idle, printing, paused with its reason,
  // jobs waiting, not accepting. Nothing when the host does not say.
  function stateText(p) {
    if (p.State === undefined) return null;
    var parts = [t('pState_' + p.State) === 'pState_' + p.State ? String(p.State) : t('pState_' + p.State)];
    var bad = p.State === 'stopped';
    var reasons = (Array.isArray(p.StateReasons) ? p.StateReasons : []).map(function (r) {
      return String(r).replace(/-(report|warning|error)$/, '');
    });
    var known = {paused: 'r_paused', offline: 'r_offline', 'connecting-to-device': 'r_connecting', 'timed-out': 'r_timedout'};
    var said = {};
    var other = false;
    reasons.forEach(function (r) {
      if (known[r] && !said[r]) { said[r] = true; parts.push(t(known[r])); bad = true; }
      else if (r && r !== 'none') other = true;
    });
    if (other && p.State === 'stopped') parts.push(t('r_other'));
    if (Number(p.Jobs) > 0) parts.push(t('jobsWaiting', Number(p.Jobs)));
    if (p.Accepting === false) { parts.push(t('notAccepting')); bad = true; }
    return {text: parts.join(i18n.lang === 'en' ? ', ' : '，'), bad: bad,
      detail: other && p.StateMessage ? String(p.StateMessage) : ''};
  }

  // The outcome of a test print: "sent" only once the print service
  // completed the job; while it waits, why.
  function followJob(card, name, port, data) {
    // An older host answers nothing to follow: it only says the print service took the job.
    if (!jobs.isJob(data)) return Promise.resolve(function () { return t('printHanded'); });
    var line = card.querySelector('.state');
    return jobs.follow(name, data, port, function (now) {
      if (!now.final) app.say(line, now.text, 'busy');
    }).then(function (end) {
      if (end.ok) return function () { return t('printed'); };
      var e = new Error(end.text);
      e.pageText = true;
      e.say = end.say;
      throw e;
    });
  }

  // A test picture drawn here: colour bars, a grey ramp and the printer's name.
  function testPicture(name) {
    var c = document.createElement('canvas');
    c.width = 1200;
    c.height = 800;
    var g = c.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, c.width, c.height);
    ['#00aeef', '#ec008c', '#fff200', '#000', '#e00', '#0a0', '#00f'].forEach(function (col, i) {
      g.fillStyle = col;
      g.fillRect(60 + i * 155, 60, 140, 300);
    });
    for (var i = 0; i < 16; i++) {
      var v = Math.round(i * 255 / 15);
      g.fillStyle = 'rgb(' + v + ',' + v + ',' + v + ')';
      g.fillRect(60 + i * 67, 400, 67, 120);
    }
    g.fillStyle = '#000';
    g.font = '48px sans-serif';
    g.fillText(name, 60, 620);
    g.font = '32px sans-serif';
    g.fillText(new Date().toLocaleString(i18n.lang === 'en' ? 'en' : 'zh-CN'), 60, 690);
    return c.toDataURL('image/png').split(',')[1];
  }

  // okText: a text, or a function of the answer giving a text or a promise of one.
  function act(card, button, work, okText) {
    var line = card.querySelector('.state');
    var name = card.dataset.printer;
    app.say(line, t('working'), 'busy');
    return app.busy(button, function () {
      return Promise.resolve().then(work).then(function (data) {
        return Promise.resolve(typeof okText === 'function' ? okText(data) : okText).then(function (text) {
          return {data: data, text: text};
        });
      });
    }).then(function (r) {
      // A text, or a function giving it in the language of the moment.
      var text = function () { return typeof r.text === 'function' ? r.text() : r.text; };
      lines[name] = function () { return [text(), 'good']; };
      app.say(line, text(), 'good');
      if (r.data && r.data.needRebootSpooler) spooler({key: 'spoolerNeeded', text: t('spoolerNeeded'), detail: ''});
      return r.data;
    }, function (e) {
      var info = function () { return e && e.pageText ? {key: 'job', text: e.say ? e.say() : e.message, detail: ''} : errors.explain(e); };
      lines[name] = function () { return info(); };
      app.explained(line, info());
    });
  }

  function card(p, index) {
    var name = p.Name;
    var li = app.el('li', {class: 'card', 'data-printer': name});
    var title = app.el('h3', {text: name});
    if (p.IsDefault === true) title.appendChild(app.el('span', {class: 'badge', 'data-default': '', text: t('defaultMark')}));
    li.appendChild(title);
    var st = stateText(p);
    if (st) {
      var sl = app.el('p', {class: 'pstate' + (st.bad ? ' bad' : ''), 'data-live': 'pstate', text: t('pState') + (i18n.lang === 'en' ? ': ' : '：') + st.text});
      if (st.detail) {
        sl.appendChild(document.createElement('br'));
        sl.appendChild(app.el('span', {class: 'detail', text: t('detailsLabel') + st.detail}));
      }
      li.appendChild(sl);
    }
    var dl = app.el('dl');
    app.facts(dl, [[t('colPort'), p.PortName], [t('colDriver'), p.DriverName]]);
    li.appendChild(dl);
    var bar = app.el('div', {class: 'bar wrap'});
    function button(key, fn, cls) {
      var b = app.el('button', {text: t(key), class: cls || '', 'data-act': key, 'aria-label': t(key + 'Named', name)});
      b.addEventListener('click', function () { fn(b); });
      bar.appendChild(b);
      return b;
    }
    var makeDefault = button('makeDefault', function (b) {
      act(li, b, function () { return host.call('setDefaultPrinter', {printerName: name}); }, t('isDefault')).then(function () {
        if (p.IsDefault !== undefined) load();
      });
    });
    if (p.IsDefault === true) makeDefault.disabled = true;
    button('testPage', function (b) {
      act(li, b, function () {
        return host.call('printTestPage', {printerModel: p.DriverName, printerName: name, printerPort: p.PortName,
          deviceId: '', deviceKey: '', printerRemark: '', showQrCode: true, showAccount: false}, 90000);
      }, function (d) { return followJob(li, name, p.PortName, d); });
    });
    button('testImage', function (b) {
      act(li, b, function () {
        return host.call('printTestImage', {printerName: name, imgB64: testPicture(name), devMode: {}}, 90000);
      }, function (d) { return followJob(li, name, p.PortName, d); });
    });
    button('ownImage', function () {
      imageTarget = {card: li, name: name};
      $('imageFile').value = '';
      $('imageFile').click();
    });
    button('bringOnline', function (b) {
      // Resume the queue and keep the job whole before printing.
      act(li, b, function () { return host.call('setPrinterAttribute', {printerName: name, attributes: 0x200}, 130000); },
        t('stDone'));
    });
    button('remove', function (b) {
      app.confirm(t('confirmRemove', name)).then(function (yes) {
        if (!yes) return;
        act(li, b, function () { return host.call('removePrinter', {printerName: name}); }, t('removed')).then(function () {
          // The focus goes to the next printer, or to Refresh.
          load(function () {
            var cards = document.querySelectorAll('#printerList li button[data-act=makeDefault]');
            (cards[Math.min(index, cards.length - 1)] || $('printersRefresh')).focus();
          });
        });
      });
    }, 'danger');
    li.appendChild(bar);
    var others = printers.filter(function (o) { return o.Name !== name; });
    if (others.length) {
      var sel = app.el('select', {'aria-label': t('cloneFrom') + ' ' + name});
      sel.appendChild(app.el('option', {value: '', text: t('cloneFrom')}));
      others.forEach(function (o) { sel.appendChild(app.el('option', {value: o.Name, text: o.Name})); });
      var go = app.el('button', {text: t('cloneGo'), 'data-act': 'clone', 'aria-label': t('cloneNamed', name)});
      go.addEventListener('click', function () {
        if (!sel.value) return sel.focus();
        act(li, go, function () {
          return host.call('clonePrinterSettings', {fromPrinter: sel.value, toPrinter: name, quiet: true}, 120000);
        }, t('settingsCopied'));
      });
      li.appendChild(app.el('div', {class: 'bar'}, [sel, go]));
    }
    var line = app.el('p', {class: 'state', role: 'status', 'aria-live': 'polite'});
    if (lines[name]) {
      var o = lines[name]();
      if (Array.isArray(o)) app.say(line, o[0], o[1]); else app.explained(line, o);
    }
    li.appendChild(line);
    return li;
  }

  function render() {
    var ul = $('printerList');
    ul.textContent = '';
    printers.forEach(function (p, i) { ul.appendChild(card(p, i)); });
  }

  function spoolerRow(button, cmd) {
    app.say($('printersState'), t('working'), 'busy');
    app.busy(button, function () { return host.call(cmd, undefined, 190000); }).then(function () {
      $('spoolerBar').hidden = true;
      app.say($('printersState'), t('spoolerStarted'), 'good');
      return load();
    }, function (e) { app.fail($('printersState'), e); });
  }

  $('printersRefresh').addEventListener('click', function () { load(); });
  $('spoolerStart').addEventListener('click', function () { spoolerRow(this, 'startSpooler'); });
  $('spoolerRestart').addEventListener('click', function () { spoolerRow(this, 'restartSpooler'); });
  // The picture the user chose, read here and sent as base64.
  $('imageFile').addEventListener('change', function () {
    var file = this.files && this.files[0];
    var target = imageTarget;
    if (!file || !target) return;
    var reader = new FileReader();
    reader.onload = function () {
      var b64 = String(reader.result).split(',')[1] || '';
      act(target.card, target.card.querySelector('[data-act=ownImage]'), function () {
        return host.call('printTestImage', {printerName: target.name, imgB64: b64, devMode: {}}, 90000);
      }, function (d) {
        var p = printers.filter(function (x) { return x.Name === target.name; })[0];
        return followJob(target.card, target.name, p ? p.PortName : '', d);
      });
    };
    reader.readAsDataURL(file);
  });

  i18n.onChange(function () {
    render();
    if (listFailed) spooler({key: listFailed.key, text: t('spoolerDown') + ' ' + errors.explain(listFailed.err).text, detail: listFailed.detail});
    else app.say($('printersState'), printers.length ? '' : t('noPrinters'));
  });
  app.page('printers', {show: function () { load(); }});
})();
