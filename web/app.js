// The shell: tabs, the status line, the confirmation dialog and small
// helpers the pages share. Each page is a module of its own (pages/*.js)
// that registers itself with app.page(id, {show, hide}).
(function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  var pages = {};
  var current = null;

  function page(id, mod) { pages[id] = mod; }

  function tabs() { return Array.prototype.slice.call(document.querySelectorAll('[role=tab]')); }

  // byUser: a tab the user chose; its name goes into the address so that a
  // change of language comes back to it.
  function select(id, focusTab, byUser) {
    if (!pages[id] && !$(id)) return;
    if (current === id) return;
    var previous = current;
    current = id;
    tabs().forEach(function (tab) {
      var on = tab.getAttribute('aria-controls') === id;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      if (on && focusTab) tab.focus();
    });
    document.querySelectorAll('[role=tabpanel]').forEach(function (p) { p.hidden = p.id !== id; });
    // A tab opens at its top, not where the one before was scrolled to.
    var main = document.querySelector('main');
    if (main) main.scrollTop = 0;
    if (previous && pages[previous] && pages[previous].hide) pages[previous].hide();
    if (pages[id] && pages[id].show) pages[id].show();
    if (byUser && history.replaceState) history.replaceState(null, '', '#' + id);
  }

  // Arrow keys move between tabs, Home and End to the ends (the tab list's
  // usual keyboard use); Tab leaves the list for the panel.
  function onTabKey(e) {
    var list = tabs();
    var at = list.indexOf(document.activeElement);
    if (at < 0) return;
    var to = -1;
    if (e.key === 'ArrowRight') to = (at + 1) % list.length;
    else if (e.key === 'ArrowLeft') to = (at - 1 + list.length) % list.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = list.length - 1;
    if (to < 0) return;
    e.preventDefault();
    select(list[to].getAttribute('aria-controls'), true, true);
  }

  function status(text) { $('status').textContent = text || ''; }

  // Shows a result in a live line: ok or failed, in words.
  function say(el, text, kind) {
    el.textContent = text || '';
    el.classList.toggle('bad', kind === 'bad');
    el.classList.toggle('good', kind === 'good');
    el.classList.toggle('busy', kind === 'busy');
  }

  // A failure in words: the sentence of errors.js (cause and action), and
  // the host's raw text, when it is kept, only in a details line below it.
  function explained(el, info) {
    say(el, info.text, 'bad');
    if (info.detail) {
      el.appendChild(document.createElement('br'));
      el.appendChild(el_('span', {class: 'detail', text: t('detailsLabel') + info.detail}));
    }
    el.dataset.error = info.key || '';
  }
  function fail(el, err) { explained(el, errors.explain(err)); }

  // Runs a host call while `button` is busy; the button keeps its size and
  // the focus stays where it was.
  function busy(button, work) {
    if (button) {
      button.disabled = true;
      button.setAttribute('aria-busy', 'true');
    }
    var done = function () {
      if (button) {
        button.disabled = false;
        button.removeAttribute('aria-busy');
      }
    };
    return Promise.resolve().then(work).then(function (v) { done(); return v; }, function (e) { done(); throw e; });
  }

  // A yes/no question in a modal dialog; Escape and Cancel say no.
  function confirmDialog(text, okText, cancelText) {
    var dlg = $('confirmDialog');
    var back = document.activeElement;
    $('confirmText').textContent = text;
    $('confirmOk').textContent = okText || t('confirm');
    $('confirmCancel').textContent = cancelText || t('cancel');
    return new Promise(function (resolve) {
      dlg.returnValue = '';
      var onClose = function () {
        dlg.removeEventListener('close', onClose);
        if (back && back.focus && document.contains(back)) back.focus();
        resolve(dlg.returnValue === 'ok');
      };
      dlg.addEventListener('close', onClose);
      dlg.showModal();
      $('confirmCancel').focus();
    });
  }

  function el_(tag, attrs, children) { return el(tag, attrs, children); }

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'text') node.textContent = attrs[k];
      else if (k === 'class') node.className = attrs[k];
      else if (k.slice(0, 2) === 'on') node.addEventListener(k.slice(2), attrs[k]);
      else node.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) { if (c) node.appendChild(c); });
    return node;
  }

  // Definition list rows from [label, value] pairs.
  function facts(dl, pairs) {
    dl.textContent = '';
    pairs.forEach(function (p) {
      dl.appendChild(el('dt', {text: p[0]}));
      dl.appendChild(el('dd', {text: p[1] === undefined || p[1] === null ? '' : String(p[1])}));
    });
  }

  // Boxes found on the LAN, shared by the boxes page and the install flow.
  var boxes = {
    map: {},
    listeners: [],
    set: function (map) {
      boxes.map = map && typeof map === 'object' ? map : {};
      boxes.listeners.forEach(function (fn) { fn(boxes.map); });
    },
    onChange: function (fn) { boxes.listeners.push(fn); },
    ips: function () {
      return Object.keys(boxes.map).sort(function (a, b) {
        var pa = a.split('.').map(Number), pb = b.split('.').map(Number);
        for (var i = 0; i < 4; i++) if (pa[i] !== pb[i]) return (pa[i] || 0) - (pb[i] || 0);
        return 0;
      });
    },
    label: function (ip) {
      var b = boxes.map[ip] || {};
      return (b.name || b.username || ip) + (b.name || b.username ? ' (' + ip + ')' : '');
    },
    // One discovery at a time for the whole page: a second start would end
    // the running one early on the host.
    running: null,
    discover: function () {
      if (!boxes.running) {
        boxes.running = host.call('udpDiscover', {timeout: 2000}, 20000).then(function (map) {
          boxes.running = null;
          boxes.set(map);
          return boxes.map;
        }, function (e) {
          boxes.running = null;
          throw e;
        });
      }
      return boxes.running;
    }
  };

  function start() {
    i18n.apply();
    // The language changes in place, so a running install and every
    // choice made so far stay as they are.
    $('langSwitch').addEventListener('click', function () {
      i18n.setLang(i18n.lang === 'en' ? 'zh' : 'en');
    });
    tabs().forEach(function (tab) {
      tab.addEventListener('click', function () { select(tab.getAttribute('aria-controls'), false, true); });
    });
    $('tabs').addEventListener('keydown', onTabKey);
    var first = (location.hash || '').slice(1);
    select(pages[first] ? first : 'boxes', false);
    // Enter searches at once on the first page.
    if (current === 'boxes') $('discover').focus();
    // Boxes seen by an earlier search of this session.
    host.call('udpGetCurrentList').then(boxes.set, function () {});
    document.body.dataset.ready = 'true';
  }

  document.addEventListener('DOMContentLoaded', start);

  // Screen readers hear one line for each finished thing, not a list redrawn.
  function announce(text) {
    var live = $('announce');
    if (!live) return;
    live.textContent = '';
    setTimeout(function () { live.textContent = text; }, 50);
  }

  // The host's close guard: while active, closing the window asks first.
  // A host without the row simply closes.
  function closeGuard(active) {
    var p = active ? {active: true, message: t('closeGuardText'), stay: t('closeGuardStay'), leave: t('closeGuardLeave')}
      : {active: false, message: '', stay: '', leave: ''};
    return host.call('setCloseGuard', p, 10000).catch(function () {});
  }

  window.app = {
    $: $, page: page, select: select, status: status, say: say, fail: fail, explained: explained, busy: busy,
    confirm: confirmDialog, el: el, facts: facts, boxes: boxes, announce: announce, closeGuard: closeGuard,
    current: function () { return current; }
  };
})();
