// The host bridge: externalCall(id, cmd, params) sends, the host answers later
// through window.customEventHook(id, json). Each call gets its own id and a
// promise; answers may come in any order, and a call the host never answers
// (a fault on its side) fails after its own time-out.
(function () {
  var next = 1;
  var waiting = {};

  window.customEventHook = function (id, json) {
    var w = waiting[id];
    if (!w) return;
    delete waiting[id];
    clearTimeout(w.timer);
    var env;
    try { env = JSON.parse(json); } catch (e) { w.reject(new Error('bad answer: ' + json)); return; }
    if (env.code === 0) w.resolve(env.data);
    else w.reject(Object.assign(new Error(env.msg || ('code ' + env.code)), {code: env.code, data: env.data}));
  };

  window.hostCall = function (cmd, params, timeoutMs) {
    return new Promise(function (resolve, reject) {
      if (typeof window.externalCall !== 'function') { reject(new Error('no host')); return; }
      var id = 'c' + (next++);
      waiting[id] = {
        resolve: resolve, reject: reject,
        timer: setTimeout(function () {
          delete waiting[id];
          reject(new Error('no answer: ' + cmd));
        }, timeoutMs || 30000)
      };
      window.externalCall(id, cmd, params === undefined ? undefined : JSON.stringify(params));
    });
  };
})();
