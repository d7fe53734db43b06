// What became of a print job, in words, from the job state the print rows
// answer ({jobId, jobState, reasons, printerState, printerReasons,
// printerMessage}). "Sent" is said only when the print service reports the
// job completed; a job still waiting says why, and the box is said not to
// answer only for the print service's own reasons for that.
(function () {
  'use strict';
  var SILENT = ['connecting-to-device', 'offline', 'timed-out'];
  var SILENT_FOR_MS = 5000;   // a silent reason seen this long means the box does not answer
  var FOLLOW_FOR_MS = 60000;  // then the job is left waiting and the page says why
  var POLL_MS = 1000;

  // "offline-report" -> "offline"
  function base(reason) { return String(reason || '').replace(/-(report|warning|error)$/, ''); }
  function has(list, word) {
    return (Array.isArray(list) ? list : []).some(function (r) { return base(r) === word; });
  }
  function silentNow(d) {
    return SILENT.some(function (w) { return has(d.printerReasons, w) || has(d.reasons, w); });
  }

  // -> {final, ok, text, say}; final: the job will not change by itself;
  // say() gives the text again in the language of the moment.
  function describe(d, addr) {
    var r = describeIn(d, addr);
    r.text = r.say();
    return r;
  }
  function said(key, arg) { return function () { return t(key, arg); }; }
  function describeIn(d, addr) {
    var s = d.jobState;
    if (s === 'completed') return {final: true, ok: true, say: said('jobSent')};
    if (s === 'canceled') return {final: true, ok: false, say: said('jobCanceled')};
    if (s === 'aborted') return {final: true, ok: false, say: said('jobAborted')};
    if (s === 'held' || has(d.reasons, 'job-hold-until-specified')) return {final: true, ok: false, say: said('jobHeld')};
    if (silentNow(d)) return {final: false, ok: false, silent: true, say: said('jobBoxSilent', addr)};
    if (d.printerState === 'stopped' || s === 'stopped' || has(d.reasons, 'printer-stopped'))
      return {final: false, ok: false, say: said(has(d.printerReasons, 'paused') ? 'jobPaused' : 'jobStopped')};
    if (s === 'processing') return {final: false, ok: false, say: said('jobProcessing')};
    if (d.printerState === 'printing') return {final: false, ok: false, say: said('jobBusy')};
    return {final: false, ok: false, say: said('jobQueued')};
  }

  // "host:port" -> whether the box takes a connection there now (true when
  // it cannot be asked).
  function reachable(addr) {
    var m = /^(.+):(\d+)$/.exec(String(addr || ''));
    if (!m) return Promise.resolve(true);
    return host.call('isReachable', {host: m[1], port: Number(m[2]), timeout: 3000}, 15000).then(function (yes) {
      return !!yes;
    }, function () { return true; });
  }

  // Follows a job from the first answer until it is final, the box has
  // stayed silent for a while, or the follow time is over. The print
  // service names a silent box by its reasons only while it tries to
  // connect (between tries it keeps the job processing with a message), so
  // a job still not through after a while has the page ask the box itself.
  // onUpdate gets each description; stop() true ends the follow early (a
  // cancel). Resolves {ok, text, silent, data}.
  function follow(printerName, first, addr, onUpdate, stop) {
    var began = Date.now();
    var silentSince = 0;
    var askedAt = 0;
    return new Promise(function (resolve) {
      function again(d, r) {
        setTimeout(function () {
          host.call('getJobState', {printerName: printerName, jobId: d.jobId}, 10000).then(look, function (e) {
            // A host without the row: what the first answer said stands.
            resolve({ok: false, text: r.text, say: r.say, data: d, error: e});
          });
        }, POLL_MS);
      }
      function look(d) {
        var r = describe(d, addr);
        if (onUpdate) onUpdate(r);
        if (r.silent) silentSince = silentSince || Date.now(); else silentSince = 0;
        if (r.final) return resolve({ok: r.ok, text: r.text, say: r.say, data: d});
        if (r.silent && Date.now() - silentSince >= SILENT_FOR_MS)
          return resolve({ok: false, silent: true, text: r.text, say: r.say, data: d});
        if (Date.now() - began >= FOLLOW_FOR_MS || (stop && stop())) return resolve({ok: false, text: r.text, say: r.say, data: d});
        // Only a job held up with a message from the print service is worth asking about.
        if (d.printerMessage && Date.now() - began >= SILENT_FOR_MS && Date.now() - askedAt >= SILENT_FOR_MS) {
          askedAt = Date.now();
          return reachable(addr).then(function (yes) {
            if (!yes) return resolve({ok: false, silent: true, text: t('jobBoxSilent', addr), say: said('jobBoxSilent', addr), data: d});
            again(d, r);
          });
        }
        again(d, r);
      }
      look(first);
    });
  }

  // The answer of printTestPage or printTestImage: a job state, or (older
  // hosts) nothing, which only says the print service took the job.
  function isJob(data) { return !!data && typeof data === 'object' && data.jobState !== undefined; }

  window.jobs = {describe: describe, follow: follow, isJob: isJob, silentNow: silentNow};
})();
