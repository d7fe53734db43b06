// Texts of the built-in pages. The language comes from the page's lang query
// (the host adds lang=en in English mode); Chinese otherwise.
(function () {
  var en = {
    title: 'Marlin Printer Install Guidance',
    tabBoxes: 'Find boxes', tabSystem: 'This computer', tabLogs: 'Log',
    discover: 'Search the local network', searching: 'Searching…',
    found: function (n) { return n + ' box(es) found'; },
    noBoxes: 'No box found yet. Make sure the box is powered on and on the same network as this computer.',
    colName: 'Name', colIp: 'IP address', colModel: 'Model', colVersion: 'Version', colMac: 'MAC',
    language: 'Language', refresh: 'Refresh', follow: 'Refresh automatically',
    system: 'System', systemString: 'Platform', toolVersion: 'Assistant version', toolType: 'Assistant type',
    machineGUID: 'Machine id', failed: 'Failed: '
  };
  var zh = {
    searching: '正在查找…',
    found: function (n) { return '找到 ' + n + ' 个盒子'; },
    system: '系统', systemString: '平台', toolVersion: '助手版本', toolType: '助手类型',
    machineGUID: '机器标识', failed: '失败：'
  };
  var lang = new URLSearchParams(location.search).get('lang') === 'en' ? 'en' : 'zh';
  document.documentElement.lang = lang;
  window.LANG = lang;
  window.t = function (key) {
    var table = lang === 'en' ? en : zh;
    var v = table[key];
    if (v === undefined) {
      var el = document.querySelector('[data-t="' + key + '"]');
      return el ? el.getAttribute('data-zh') || el.textContent : key;
    }
    return typeof v === 'function' ? v.apply(null, Array.prototype.slice.call(arguments, 1)) : v;
  };
  document.querySelectorAll('[data-t]').forEach(function (el) {
    el.setAttribute('data-zh', el.textContent);
    if (lang === 'en' && en[el.getAttribute('data-t')]) el.textContent = en[el.getAttribute('data-t')];
  });
})();
