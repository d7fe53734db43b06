// Printers installed on this computer, each with what one does to a
// printer: make it the default, print a test page or picture, copy another
// printer's settings, bring it online, remove it. The spooler buttons show
// when a row says the print service needs them.
(function () {
  'use strict';
  var $ = app.$;
  var printers = [];
  var imageTarget = null;

  function spooler(text) {
    $('spoolerBar').hidden = !text;
    if (text) app.say($('printersState'), text, 'bad');
  }

  function load(focusAfter) {
    app.say($('printersState'), t('loading'), 'busy');
    return host.call('getPrinterInfoList', undefined, 60000).then(function (list) {
      printers = Array.isArray(list) ? list : [];
      spooler('');
      app.say($('printersState'), printers.length ? '' : t('noPrinters'));
      render();
    }, function (e) {
      printers = [];
      render();
      spooler(t('spoolerDown') + ' ' + i18n.hostError(e));
    }).then(function () { if (focusAfter) focusAfter(); });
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

  function act(card, button, work, okText) {
    var line = card.querySelector('.state');
    app.say(line, t('working'), 'busy');
    return app.busy(button, work).then(function (data) {
      app.say(line, okText, 'good');
      if (data && data.needRebootSpooler) spooler(t('spoolerNeeded'));
      return data;
    }, function (e) {
      app.say(line, t('failed') + i18n.hostError(e), 'bad');
    });
  }

  function card(p, index) {
    var name = p.Name;
    var li = app.el('li', {class: 'card', 'data-printer': name});
    li.appendChild(app.el('h3', {text: name}));
    var dl = app.el('dl');
    app.facts(dl, [[t('colPort'), p.PortName], [t('colDriver'), p.DriverName]]);
    li.appendChild(dl);
    var bar = app.el('div', {class: 'bar wrap'});
    function button(key, fn, cls) {
      var b = app.el('button', {text: t(key), class: cls || '', 'data-act': key});
      b.addEventListener('click', function () { fn(b); });
      bar.appendChild(b);
      return b;
    }
    button('makeDefault', function (b) {
      act(li, b, function () { return host.call('setDefaultPrinter', {printerName: name}); }, t('isDefault'));
    });
    button('testPage', function (b) {
      act(li, b, function () {
        return host.call('printTestPage', {printerModel: p.DriverName, printerName: name, printerPort: p.PortName,
          deviceId: '', deviceKey: '', printerRemark: '', showQrCode: true, showAccount: false}, 90000);
      }, t('printed'));
    });
    button('testImage', function (b) {
      act(li, b, function () {
        return host.call('printTestImage', {printerName: name, imgB64: testPicture(name), devMode: {}}, 90000);
      }, t('printed'));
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
      var sel = app.el('select', {'aria-label': t('cloneFrom')});
      sel.appendChild(app.el('option', {value: '', text: t('cloneFrom')}));
      others.forEach(function (o) { sel.appendChild(app.el('option', {value: o.Name, text: o.Name})); });
      var go = app.el('button', {text: t('cloneGo'), 'data-act': 'clone'});
      go.addEventListener('click', function () {
        if (!sel.value) return sel.focus();
        act(li, go, function () {
          return host.call('clonePrinterSettings', {fromPrinter: sel.value, toPrinter: name, quiet: true}, 120000);
        }, t('settingsCopied'));
      });
      li.appendChild(app.el('div', {class: 'bar'}, [sel, go]));
    }
    li.appendChild(app.el('p', {class: 'state', role: 'status', 'aria-live': 'polite'}));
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
    }, function (e) { app.say($('printersState'), t('failed') + i18n.hostError(e), 'bad'); });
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
      }, t('printed'));
    };
    reader.readAsDataURL(file);
  });

  app.page('printers', {show: function () { load(); }});
})();
