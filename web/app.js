// The built-in pages: find boxes on the LAN, facts about this computer, and
// the assistant's log.
(function () {
  var $ = function (id) { return document.getElementById(id); };

  function status(text) { $('status').textContent = text; }

  // ---- tabs ----
  document.querySelectorAll('.tab').forEach(function (tab) {
    tab.addEventListener('click', function () {
      document.querySelectorAll('.tab').forEach(function (t) { t.classList.toggle('active', t === tab); });
      document.querySelectorAll('.panel').forEach(function (p) {
        p.classList.toggle('active', p.id === tab.getAttribute('data-tab'));
      });
      if (tab.getAttribute('data-tab') === 'logs') loadLogs();
    });
  });

  // ---- boxes ----
  function cell(row, text) {
    var td = document.createElement('td');
    td.textContent = text === undefined || text === null ? '' : String(text);
    row.appendChild(td);
  }

  function showBoxes(map) {
    var ips = Object.keys(map || {}).sort();
    var body = $('boxTable').querySelector('tbody');
    body.textContent = '';
    ips.forEach(function (ip) {
      var box = map[ip] || {};
      var row = document.createElement('tr');
      cell(row, box.name || box.username);
      cell(row, ip);
      cell(row, box.model);
      cell(row, box.version);
      cell(row, box.mac);
      body.appendChild(row);
    });
    $('boxTable').hidden = ips.length === 0;
    $('noBoxes').hidden = ips.length !== 0;
    return ips.length;
  }

  $('discover').addEventListener('click', function () {
    var button = $('discover');
    button.disabled = true;
    $('discoverState').textContent = t('searching');
    hostCall('udpDiscover', {timeout: 3000}, 20000).then(function (map) {
      $('discoverState').textContent = t('found', showBoxes(map));
    }).catch(function (e) {
      $('discoverState').textContent = t('failed') + e.message;
    }).then(function () { button.disabled = false; });
  });

  // ---- this computer ----
  function loadPlatform() {
    hostCall('getPlatformInfo').then(function (info) {
      var dl = $('platform');
      dl.textContent = '';
      ['system', 'systemString', 'toolVersion', 'toolType', 'machineGUID'].forEach(function (key) {
        var dt = document.createElement('dt');
        dt.textContent = t(key);
        var dd = document.createElement('dd');
        dd.textContent = info[key];
        dl.appendChild(dt);
        dl.appendChild(dd);
      });
      status('Tessaly ' + info.toolVersion + ' · ' + info.system);
    }).catch(function (e) { status(t('failed') + e.message); });
    $('lang').textContent = LANG;
  }

  // ---- log ----
  function loadLogs() {
    hostCall('getLogs').then(function (text) {
      var pre = $('logText');
      var atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      pre.textContent = text;
      if (atEnd) pre.scrollTop = pre.scrollHeight;
    }).catch(function (e) { $('logText').textContent = t('failed') + e.message; });
  }
  $('refreshLogs').addEventListener('click', loadLogs);
  setInterval(function () {
    if ($('followLogs').checked && $('logs').classList.contains('active')) loadLogs();
  }, 2000);

  loadPlatform();
  $('discover').focus();  // Enter searches
  // Boxes seen by an earlier search of this session.
  hostCall('udpGetCurrentList').then(showBoxes).catch(function () {});
})();
