// Boxes: find them on the LAN, list them, and act on one: copy its address,
// open its web page, check that it answers, install a printer for it.
(function () {
  'use strict';
  var $ = app.$;
  var chosen = null;  // the IP whose details show

  function render(map) {
    var ips = app.boxes.ips();
    var body = $('boxTable').querySelector('tbody');
    body.textContent = '';
    ips.forEach(function (ip) {
      var b = map[ip] || {};
      var more = app.el('button', {class: 'small', text: t('details'), 'aria-label': t('details') + ' ' + ip,
        onclick: function () { showDetails(ip, true); }});
      body.appendChild(app.el('tr', {'data-ip': ip}, [
        app.el('td', {text: b.name || b.username || ''}), app.el('td', {text: ip}),
        app.el('td', {text: b.model || ''}), app.el('td', {text: b.version || ''}), app.el('td', {}, [more])
      ]));
    });
    $('boxTable').hidden = ips.length === 0;
    $('noBoxes').hidden = ips.length !== 0;
    if (chosen && !map[chosen]) { chosen = null; $('boxDetails').hidden = true; }
    else if (chosen) showDetails(chosen, false);
  }

  function showDetails(ip, focus) {
    chosen = ip;
    var b = app.boxes.map[ip] || {};
    $('boxDetailsTitle').textContent = b.name || b.username || ip;
    app.facts($('boxFacts'), [[t('colIp'), ip], [t('colId'), b.username || ''], [t('colModel'), b.model || ''],
      [t('colVersion'), b.version || ''], [t('colMac'), b.mac || '']]);
    app.say($('boxAction'), '');
    $('boxDetails').hidden = false;
    if (focus) $('boxCopy').focus();
  }

  function discover() {
    var button = $('discover');
    app.say($('discoverState'), t('searching'), 'busy');
    app.busy(button, function () {
      return app.boxes.discover().then(function () {
        app.say($('discoverState'), t('found', app.boxes.ips().length), 'good');
      }, function (e) {
        app.fail($('discoverState'), e);
      });
    }).then(function () { button.focus(); });
  }

  function act(button, work, busyText) {
    app.say($('boxAction'), busyText || t('working'), 'busy');
    app.busy(button, work).then(function (text) {
      if (text) app.say($('boxAction'), text[0], text[1]);
    }, function (e) {
      app.fail($('boxAction'), e);
    });
  }

  $('discover').addEventListener('click', discover);
  $('boxCopy').addEventListener('click', function () {
    act(this, function () {
      return host.call('writeClipboard', {txt: chosen}).then(function () { return [t('copied') + ': ' + chosen, 'good']; });
    });
  });
  $('boxOpen').addEventListener('click', function () {
    act(this, function () {
      // The host starts the desktop's opener and cannot see whether a
      // browser came up: the line says what was asked, and what to do if not.
      var url = 'http://' + chosen + '/';
      return host.call('openBrowser', {url: url}).then(function () { return [t('opened', url), '']; });
    }, t('opening'));
  });
  // A signed info request: an empty answer means the box stayed silent.
  $('boxCheck').addEventListener('click', function () {
    act(this, function () {
      return host.call('udpCmd', {ip: chosen, cmd: 'getInfo', timeout: 2000}, 10000).then(function (data) {
        return data ? [t('boxAnswers'), 'good'] : [t('boxSilent'), 'bad'];
      });
    }, t('checking'));
  });
  $('boxInstall').addEventListener('click', function () {
    installFlow.chooseBox(chosen);
    app.select('install', true, true);
  });
  $('boxDetails').addEventListener('keydown', function (e) {
    if (e.key === 'Escape') {
      $('boxDetails').hidden = true;
      var row = document.querySelector('#boxTable tr[data-ip="' + chosen + '"] button');
      chosen = null;
      (row || $('discover')).focus();
    }
  });

  app.boxes.onChange(render);
  i18n.onChange(function () { render(app.boxes.map); });
  app.page('boxes', {
    show: function () {
      render(app.boxes.map);
    }
  });
})();
