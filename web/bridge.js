// The host bridge as promises. externalCall(id, cmd, params) sends; the host
// answers later through window.customEventHook(id, json), in any order.
// Every call has its own id and its own time-out: a call the host never
// answers (a fault on its side) fails after it, and its slot is freed
// either way, so no pending call outlives its answer or its time-out.
(function () {
  'use strict';
  var next = 1;
  var waiting = Object.create(null);
  var DEFAULT_TIMEOUT = 30000;

  // A failed call: code and msg as the host answered them (code null when
  // no answer came), plus the command for the page's messages.
  function HostError(cmd, code, msg, data) {
    var e = new Error(msg || (code === null ? 'no answer' : 'code ' + code));
    e.name = 'HostError';
    e.cmd = cmd;
    e.code = code;
    e.hostMsg = msg || '';
    e.data = data === undefined ? null : data;
    return e;
  }

  function settle(id, fn) {
    var w = waiting[id];
    if (!w) return;  // late answer to a call that timed out, or a stranger's id
    delete waiting[id];
    clearTimeout(w.timer);
    fn(w);
  }

  window.customEventHook = function (id, json) {
    settle(String(id), function (w) {
      var env;
      try {
        env = JSON.parse(json);
      } catch (e) {
        w.reject(HostError(w.cmd, -1, 'bad answer', null));
        return;
      }
      if (env && env.code === 0) w.resolve(w.whole ? env : env.data);
      else w.reject(HostError(w.cmd, env ? env.code : -1, env ? env.msg : '', env ? env.data : null));
    });
  };

  // call(cmd, params, timeoutMs) -> Promise of the answer's data; with
  // whole, of the whole envelope (a row that answers code 0 with a msg).
  function call(cmd, params, timeoutMs, whole) {
    return new Promise(function (resolve, reject) {
      if (typeof window.externalCall !== 'function') {
        reject(HostError(cmd, null, 'no host', null));
        return;
      }
      var id = 'c' + (next++);
      var w = {cmd: cmd, resolve: resolve, reject: reject, whole: !!whole};
      w.timer = setTimeout(function () {
        settle(id, function () { reject(HostError(cmd, null, '', null)); });
      }, timeoutMs || DEFAULT_TIMEOUT);
      waiting[id] = w;
      try {
        window.externalCall(id, cmd, params === undefined ? undefined : JSON.stringify(params));
      } catch (e) {
        settle(id, function () { reject(HostError(cmd, null, String(e && e.message || e), null)); });
      }
    });
  }

  // The dispatcher's answer to a command it does not know.
  function isUnhandled(err) {
    return !!err && err.code === -999 && err.hostMsg === 'unhandled call';
  }
  function isTimeout(err) { return !!err && err.name === 'HostError' && err.code === null; }

  function pendingCount() { return Object.keys(waiting).length; }

  window.host = {call: call, isUnhandled: isUnhandled, isTimeout: isTimeout, pendingCount: pendingCount};
})();
